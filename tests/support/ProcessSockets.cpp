/*
 * Finds this process's UDP sockets by joining two views in /proc: the links under /proc/self/fd
 * give the inode numbers of its sockets, and the kernel's UDP tables give port, queue and drop
 * count per inode. Both public functions take a fresh set of inodes first and then filter the
 * table rows by it. The join is needed because the tables also list sockets of other processes in
 * the same network namespace.
 */
#include "tests/support/ProcessSockets.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace tarv::test {

namespace {

std::set<unsigned long> OwnSocketInodes() {
    std::set<unsigned long> inodes;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return inodes;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string path = std::string("/proc/self/fd/") + entry->d_name;
        char target[128] = {};
        // readlink adds no final zero; the zeroed buffer and the byte held back supply it for
        // sscanf. A socket's link reads like "socket:[12345]", while files and pipes fail the
        // pattern and are passed over.
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        unsigned long inode = 0;
        if (n > 0 && std::sscanf(target, "socket:[%lu]", &inode) == 1) {
            inodes.insert(inode);
        }
    }
    closedir(dir);
    return inodes;
}

}  // namespace

std::set<uint16_t> ProcessUdpPorts() {
    const std::set<unsigned long> own = OwnSocketInodes();
    std::set<uint16_t> ports;
    for (const char* table : {"/proc/self/net/udp", "/proc/self/net/udp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
            unsigned long inode = 0;
            if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
                  uid >> timeout >> inode)) {
                continue;
            }
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos || own.count(inode) == 0) {
                continue;
            }
            // The address column is hexadecimal with the port after the last colon:
            // "0100007F:1F90" gives 0x1F90, port 8080. A port bound in both tables or by several
            // sockets appears once in the set.
            ports.insert(static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16)));
        }
    }
    return ports;
}

UdpReceiveQueue OwnUdpReceiveQueue(uint16_t port) {
    const std::set<unsigned long> own = OwnSocketInodes();
    UdpReceiveQueue result;
    std::ifstream in("/proc/self/net/udp");
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, ref,
            pointer;
        unsigned long inode = 0;
        uint64_t drops = 0;
        // Reads three columns beyond the inode, since the drop count comes last. A row too short
        // for that is skipped.
        if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
              timeout >> inode >> ref >> pointer >> drops)) {
            continue;
        }
        const size_t colon = local.rfind(':');
        const size_t queueColon = queues.find(':');
        if (colon == std::string::npos || queueColon == std::string::npos ||
            own.count(inode) == 0 ||
            std::stoul(local.substr(colon + 1), nullptr, 16) != static_cast<unsigned long>(port)) {
            continue;
        }
        result.found = true;
        // The column holds the send and receive queues as "tx:rx" in hexadecimal, so
        // "00000000:00000300" means 768 bytes waiting to be read.
        result.queuedBytes = std::stoul(queues.substr(queueColon + 1), nullptr, 16);
        result.drops = drops;
        // The first matching row decides; further sockets of this process on the same port are not
        // added up.
        break;
    }
    return result;
}

}  // namespace tarv::test
