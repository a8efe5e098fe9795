// meshgw-sim --root DIR [--socket PATH] [--devices FILE] [--state FILE] [--control PATH]
// meshgw-sim --control-send PATH 'JSON'
#include "meshgw_sim.h"

#include "control_client.h"

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <string>

namespace
{
// Errors print to stderr by default, while --help passes stdout so that the text can be piped.
void usage(FILE *to = stderr)
{
    fprintf(to, "usage: meshgw-sim --root DIR [--socket PATH] [--devices FILE] [--state FILE] [--control PATH]\n"
                    "       meshgw-sim --control-send PATH 'JSON'\n");
}

} // namespace

int main(int argc, char **argv)
{
    meshgwsim::Config config;
    bool haveRoot = false;
    for (int i = 1; i < argc; ++i)
    {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
        {
            usage(stdout);
            return 0;
        }
        // Apart from help, each option takes a value, so a last argument standing alone ends here
        // whether it is known or not.
        if (i + 1 >= argc)
        {
            usage();
            return 2;
        }
        if (arg == "--control-send")
        {
            if (i + 2 >= argc)
            {
                usage();
                return 2;
            }
            // Client mode: sends one request and returns its result as the exit code. It needs no
            // --root and ignores whatever follows.
            return simctl::controlSend("meshgw-sim", argv[i + 1], argv[i + 2]);
        }
        // Moves i onto the value, and the loop's own increment then steps past it.
        std::string value = argv[++i];
        if (arg == "--root")
        {
            config.root = value;
            haveRoot = true;
        }
        else if (arg == "--socket")
        {
            config.socketPath = value;
        }
        else if (arg == "--devices")
        {
            config.devicesFile = value;
        }
        else if (arg == "--state")
        {
            config.stateFile = value;
        }
        else if (arg == "--control")
        {
            config.controlPath = value;
        }
        else
        {
            usage();
            return 2;
        }
    }
    // Only the root is required, because the other paths default to places under it.
    if (!haveRoot)
    {
        usage();
        return 2;
    }

    // Block the stop signals before any thread starts, so only sigwait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a socket whose peer has gone then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);

    // Comes after the mask because new threads inherit the signal mask of the thread that creates
    // them.
    meshgwsim::MeshGwSim sim(config);
    std::string error;
    if (sim.start(&error) != 0)
    {
        fprintf(stderr, "meshgw-sim: %s\n", error.c_str());
        return 1;
    }
    fprintf(stderr, "meshgw-sim: listening on %s, control on %s\n", sim.socketPath().c_str(),
            sim.controlPath().c_str());
    int sig = 0;
    // Parks the main thread until a stop signal is pending; the simulator's work goes on in its
    // event thread.
    sigwait(&stopSignals, &sig);
    sim.stop();
    return 0;
}
