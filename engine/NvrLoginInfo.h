// What the NVR web login needs: host, web port, user name and password (UTF-8), taken from the
// playback description when the playback session is made.
#pragma once

#include <cstdint>
#include <string>

struct NvrLoginInfo {
    std::string host;
    std::string user;
    std::string password;
    int32_t port = 0;
};
