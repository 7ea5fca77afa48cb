/*
 * Draws from one Mersenne Twister, created on the first call; a mutex lets several threads share
 * it.
 */
#include "platform/Random.h"

#include <mutex>
#include <random>

namespace tarv {

uint32_t Random32() {
    static std::mutex generatorLock;  // guards generator
    static std::mt19937 generator{std::random_device{}()};
    std::lock_guard<std::mutex> g(generatorLock);
    return static_cast<uint32_t>(generator());
}

}  // namespace tarv
