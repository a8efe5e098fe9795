// A bare client of the gateway socket, written from the frame layout alone so the simulator is
// checked against an independent reading of the protocol, not against itself.
#pragma once

#include "platform/fd.h"
#include "platform/gwcrypto/gwcrypto.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace rawclient
{
using Bytes = std::vector<uint8_t>;

inline Bytes hex(const std::string &text)
{
    Bytes out;
    std::string digits;
    for (char c : text)
    {
        if (c != ' ')
        {
            digits += c;
        }
    }
    for (size_t i = 0; i + 1 < digits.size(); i += 2)
    {
        out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

inline std::string toHex(const Bytes &b)
{
    std::string s;
    char two[3];
    for (uint8_t v : b)
    {
        snprintf(two, sizeof(two), "%02x", v);
        s += two;
    }
    return s;
}

inline void bump(uint8_t seq[3])
{
    for (int i = 0; i < 3 && ++seq[i] == 0; ++i)
    {
    }
}

class Client
{
public:
    ~Client() { closeFd(); }

    bool connectTo(const std::string &path)
    {
        sockaddr_un addr;
        if (!ble_unixAddress(path, &addr))
        {
            return false;
        }
        fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        return fd_ >= 0 && connect(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    }
    void closeFd()
    {
        if (fd_ >= 0)
        {
            close(fd_);
            fd_ = -1;
        }
    }

    // body: from the class byte on. Plain frames carry four zero bytes as their code; once
    // keys are set the body is encrypted and the code is the tag.
    Bytes frameFor(const Bytes &body)
    {
        size_t len = 3 + body.size() + 4;
        Bytes f(2 + len, 0);
        f[0] = static_cast<uint8_t>(len);
        f[1] = static_cast<uint8_t>(len >> 8);
        std::copy(tx, tx + 3, f.begin() + 2);
        std::copy(body.begin(), body.end(), f.begin() + 5);
        if (encryptTx)
        {
            gwEncryptData(body.data(), body.size(), txKey, txIv, tx, &f[5]);
        }
        bump(tx);
        return f;
    }
    bool sendRaw(const Bytes &frame)
    {
        return send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(frame.size());
    }
    bool sendBody(const Bytes &body) { return sendRaw(frameFor(body)); }

    // The next whole frame, as it came off the socket; empty on time-out or close.
    Bytes readFrame(std::chrono::milliseconds deadline = std::chrono::seconds(20))
    {
        Bytes head = readExactly(2, deadline);
        if (head.size() != 2)
        {
            return {};
        }
        Bytes rest = readExactly(static_cast<size_t>(head[0] | (head[1] << 8)), deadline);
        head.insert(head.end(), rest.begin(), rest.end());
        return head;
    }
    // One text line (control socket answers), without its newline.
    std::string readLine()
    {
        std::string line;
        for (;;)
        {
            Bytes c = readExactly(1, std::chrono::seconds(20));
            if (c.empty() || c[0] == '\n')
            {
                return line;
            }
            line += static_cast<char>(c[0]);
        }
    }
    // The body of the next frame (class byte on), decrypted when keys are set; the frame's
    // sequence number is checked against the expected one.
    Bytes readBody(bool *seqOk = nullptr)
    {
        Bytes f = readFrame();
        if (f.size() < 9)
        {
            return {};
        }
        bool ok = memcmp(&f[2], rx, 3) == 0;
        if (seqOk != nullptr)
        {
            *seqOk = ok;
        }
        Bytes body(f.begin() + 5, f.end() - 4);
        if (decryptRx && gwDecryptData(&f[5], body.size(), rxKey, rxIv, &f[2], body.data()) == 0)
        {
            body.clear();
        }
        bump(rx);
        return body;
    }

    uint8_t tx[3] = {};
    uint8_t rx[3] = {};
    bool encryptTx = false;
    bool decryptRx = false;
    uint8_t txKey[16] = {};
    uint8_t txIv[10] = {};
    uint8_t rxKey[16] = {};
    uint8_t rxIv[10] = {};

private:
    Bytes readExactly(size_t n, std::chrono::milliseconds deadline)
    {
        Bytes out;
        auto until = std::chrono::steady_clock::now() + deadline;
        while (out.size() < n)
        {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            {
                return {};
            }
            uint8_t buf[512];
            ssize_t r = recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
            if (r <= 0)
            {
                return {};
            }
            out.insert(out.end(), buf, buf + r);
        }
        return out;
    }

    int fd_ = -1;
};
} // namespace rawclient
