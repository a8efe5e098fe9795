// Mesh bring-up, once, on the main thread before the daemon registers with the IoT manager.
// Every wait is a fixed pause: the gateway answers on the reader thread, whose handlers set the
// flags looked at here after each pause.
#include "mesh/mesh.h"

#include "mesh/internal.h"

#include "platform/command.h"
#include "platform/hex.h"
#include "platform/log.h"
#include "platform/memory.h"
#include "platform/paths.h"
#include "platform/timescale.h"
#include "platform/uci/uci_store.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

namespace
{
constexpr const char *kPassPhraseKeyPath = "ble_network.@ble[0].key";
constexpr const char *kAppConstantPath = "ble_network.@ble[0].app_constant";
constexpr const char *kChallengeConstantPath = "ble_network.@ble[0].challenge_constant";
constexpr const char *kSessionKeyFilePath = "ble_network.@ble[0].session_key_file";
constexpr const char *kRestartOnLossPath = "ble_network.@ble[0].restart_on_gateway_loss";
constexpr int kGatewayLossExitStatus = 1;

// The link is never reopened within a process. With this switch on, a lost gateway ends the
// daemon instead, so that procd starts it again and the next bring-up restarts the services.
std::atomic<bool> restartOnGatewayLoss{false};
// Written by the reader when the link goes, and by bring-up when it succeeded. Both are
// stored before the other is looked at (sequentially consistent), so at least one side sees
// the pair and ends the process.
std::atomic<bool> gatewayLinkLost{false};
std::atomic<bool> meshUp{false};
std::atomic<void (*)()> gatewayLossExit{nullptr};

constexpr size_t kWordOffsets[] = {0, 8, 12, 16, 20};

// The host stack and the gateway service are restarted from scratch, in this order.
struct ServiceCommand
{
    const char *command;
    long sleepAfterSec;
};
constexpr ServiceCommand kServiceCommands[] = {
    {"cd /;ramfs_dir /meshgw", 0},
    {"/etc/init.d/bthost stop", 1},
    {"killall -9 btpmd", 0},
    {"killall -9 meshgwd", 0},
    {"btpmd 2 /dev/ttyQHS0 115200 &", 0},
    {"meshgwd -d 1 -l 0 &", 3},
};

void loadConstant(const std::string &configDir, const char *path, uint8_t *out, size_t size)
{
    std::string value;
    if (ble_uciLookupOption(configDir, path, &value) != UciStatus::Ok)
    {
        return; // absent: the reference value stays
    }
    uint8_t parsed[32];
    if (size > sizeof parsed || !ble_hexToBytes(value, parsed, size))
    {
        // Read during the bring-up, whose lines carry its name.
        BLE_LOG_AS("ble_initMesh", "%s is not %zu hexadecimal digits, using the default", path, 2 * size);
        return;
    }
    memcpy(out, parsed, size);
}

// The handshake's constants and the key-file switch are settings of the installation; the
// gateway service reads the same ones.
void loadGatewaySettings()
{
    std::string configDir = ble_platformPath(kUciConfigDir);
    GatewaySettings settings = MeshGwSettings();
    loadConstant(configDir, kAppConstantPath, settings.appConstant, sizeof settings.appConstant);
    loadConstant(configDir, kChallengeConstantPath, settings.challengeConstant, sizeof settings.challengeConstant);
    std::string value;
    if (ble_uciLookupOption(configDir, kSessionKeyFilePath, &value) == UciStatus::Ok)
    {
        settings.writeSessionKeyFile = value == "1";
    }
    MeshGwSetSettings(settings);
    restartOnGatewayLoss.store(ble_uciLookupOption(configDir, kRestartOnLossPath, &value) == UciStatus::Ok &&
                               value == "1");
}

// Runs on the reader thread, once. Without the switch the daemon serves on with a dead link,
// as it always did; the line at least says why every mesh request fails from now on.
void ble_gatewayLinkLost(int err)
{
    const char *cause = err == 0 ? "end of stream" : strerror(err);
    bool restart = restartOnGatewayLoss.load();
    BLE_LOG("Gateway link lost (%s), %s", cause,
            restart ? "exiting to be restarted" : "mesh requests fail until the daemon restarts");
    gatewayLinkLost.store(true);
    if (restart && meshUp.load())
    {
        if (void (*action)() = gatewayLossExit.load())
        {
            action();
            return;
        }
        // _exit, not exit: the other threads keep running and must not meet destroyed statics.
        // The line above is the one a reader of the system log most wants to see.
        fflush(stdout);
        ble_logFlush();
        _exit(kGatewayLossExitStatus);
    }
}

// 0 with the key (cut to 64 characters) in key; 1 after the failure was reported.
int readPassPhraseKey(char *key, size_t size)
{
    std::string value;
    UciStatus status = ble_uciLookupOption(ble_platformPath(kUciConfigDir), kPassPhraseKeyPath, &value);
    if (status == UciStatus::NoContext)
    {
        BLE_LOG_AS("ble_initMesh", "Error when uci allocate context.");
        return 1;
    }
    if (status != UciStatus::Ok)
    {
        // A missing option is as useless as a missing package: no network could be made.
        ble_uciPerror("lookup ptr", status);
        return 1;
    }
    memset(key, 0, size);
    memcpy(key, value.data(), std::min(value.size(), size - 1));
    ble_secureWipe(value.data(), value.size());
    return 0;
}

void restartServices()
{
    for (const ServiceCommand &step : kServiceCommands)
    {
        ble_runCommand(ble_platformCommand(step.command));
        if (step.sleepAfterSec > 0)
        {
            ble_sleepSec(step.sleepAfterSec);
        }
    }
}

// The reader runs for the rest of the process and is never joined.
bool startReader()
{
    pthread_t reader;
    if (pthread_create(&reader, nullptr, MeshGwSocketReaderThread, nullptr) != 0)
    {
        return false;
    }
    pthread_detach(reader);
    return true;
}

} // namespace

bool ble_meshIsUp()
{
    return meshUp.load();
}

bool ble_gatewayLinkIsLost()
{
    return gatewayLinkLost.load();
}

void ble_setGatewayLossExit(void (*action)()) { gatewayLossExit.store(action); }

void ble_derivePassPhrase(const char *key, char *out)
{
    char text[kPassPhraseMax + 1] = {};
    strncpy(text, key, kPassPhraseMax);
    for (char &c : text)
    {
        if (c == '-')
        {
            c = ' ';
        }
    }
    char buffer[kPassPhraseMax] = {};
    const char *cursor = text;
    for (size_t offset : kWordOffsets)
    {
        while (*cursor == ' ' || *cursor == '\t' || *cursor == '\n' || *cursor == '\r')
        {
            ++cursor;
        }
        if (*cursor == '\0')
        {
            break;
        }
        size_t length = strcspn(cursor, " \t\n\r");
        // Each word carries its terminating NUL; neither may land past the buffer's end.
        size_t room = kPassPhraseMax - offset;
        memcpy(buffer + offset, cursor, std::min(length, room));
        if (length < room)
        {
            buffer[offset + length] = '\0';
        }
        cursor += length;
    }
    memset(out, 0, kPassPhraseMax + 1);
    memcpy(out, buffer, strnlen(buffer, kPassPhraseMax));
    ble_secureWipe(text, sizeof text);
    ble_secureWipe(buffer, sizeof buffer);
}

int ble_setPassPhrase(const char *passPhrase, uint16_t deviceId)
{
    size_t length = strlen(passPhrase);
    if (length > kPassPhraseMax)
    {
        BLE_LOG("Passphrase too long.");
        return 1;
    }
    if (static_cast<uint16_t>(deviceId - 1) > 0xFFFD)
    {
        BLE_LOG("Local Device ID should be > 0\n");
        return 1;
    }
    if (MeshGwSetPassPhrase(passPhrase, static_cast<uint8_t>(length), deviceId) != 0)
    {
        BLE_LOG("Send set pass phrase to SB failed!\n");
        return 1;
    }
    return 0;
}

int MeshGwInitialize(int resetFirst)
{
    MeshGwRegisterCoreCallback(CoreEventHandler);
    if (resetFirst == 1)
    {
        if (MeshGwReset() != 0)
        {
            BLE_LOG("<<    MeshGwReset failed!!\n");
            return kGwFailure;
        }
        ble_sleepSec(1);
        if (MeshGwInit(1) != 0)
        {
            BLE_LOG("<<    MeshGwReset failed!!\n");
            return kGwFailure;
        }
        ble_sleepSec(1);
    }
    if (MeshGwStart() != 0)
    {
        BLE_LOG("<<    Mesh Start failed!!\n");
        return kGwFailure;
    }
    ble_sleepSec(1);
    MeshGwRegisterModels(ModelEventHandler);
    return 0;
}

int MeshGwDeInit()
{
    if (MeshGwStop() != 0)
    {
        BLE_LOG("<<    MESH STOP failed!!\n");
        return kGwFailure;
    }
    ble_sleepSec(1);
    return 0;
}

int MeshGwIsNwIdPresent()
{
    networkIdListHeard.store(false);
    if (MeshGwGetNetworkIdList() != 0)
    {
        printf("<<    Get Net Id List failed!!\n");
        fflush(stdout);
        return kGwFailure;
    }
    printf("<<    GET_NW_ID_LIST \n");
    fflush(stdout);
    // The count is read once the confirmation is in, at the latest after the second that
    // bring-up used to give it.
    ble_waitForNetworkIdList(1, 1000);
    return 0;
}

int MeshGwSecureLink()
{
    MeshGwAuthBegin();
    // Ready as the handshake's last step runs; at the latest after the two seconds of the two
    // looks bring-up used to take.
    ble_waitForSessionReady(2, 1000);
    return 0;
}

int ble_initMesh()
{
    meshSupport.store(1);
    char key[kPassPhraseMax + 1];
    if (readPassPhraseKey(key, sizeof key) != 0)
    {
        return 1;
    }
    char passPhrase[kPassPhraseMax + 1];
    ble_derivePassPhrase(key, passPhrase);
    ble_secureWipe(key, sizeof key);
    loadGatewaySettings();

    restartServices();

    const char *errorText = "";
    if (MeshGwSockOpen(&errorText) == -1)
    {
        BLE_LOG("Mesh Socket Open Failed : %s\n", errorText);
        ble_secureWipe(passPhrase, sizeof passPhrase);
        return 1;
    }
    // The handshake's indications arrive before MeshGwInitialize registers the callback.
    MeshGwRegisterCoreCallback(CoreEventHandler);
    MeshGwRegisterLinkLossCallback(ble_gatewayLinkLost);
    if (!startReader())
    {
        BLE_LOG("MeshGwPthreadCreate MeshGwSocketReaderThread\n");
        ble_secureWipe(passPhrase, sizeof passPhrase);
        return 1;
    }
    MeshGwSecureLink();

    int result = 0;
    if (MeshGwInitialize(0) != 0)
    {
        BLE_LOG("Error in MeshGwInitialize  !!!\n");
        MeshGwSockClose();
        result = 1;
    }
    else if (MeshGwIsNwIdPresent() != 0)
    {
        BLE_LOG("Error in MeshGwIsNwIdPresent !!!\n");
        MeshGwDeInit();
        MeshGwSockClose();
        result = 1;
    }
    else if (meshNetIdCount.load() == 0)
    {
        localDeviceId.store(kGatewayDeviceId);
        if (ble_setPassPhrase(passPhrase, kGatewayDeviceId) != 0)
        {
            BLE_LOG("Failed to set passphrase.");
            MeshGwDeInit();
            MeshGwSockClose();
            result = 1;
        }
    }
    ble_secureWipe(passPhrase, sizeof passPhrase);
    if (result == 0)
    {
        meshUp.store(true);
        // The gateway went during bring-up, after the last request had gone out: with the
        // switch on this is a failed bring-up like any other (the loss line is logged).
        if (restartOnGatewayLoss.load() && gatewayLinkLost.load())
        {
            result = 1;
        }
    }
    return result;
}
