// The engine's shared library as an integrator's program reaches it: dlopen of the library that
// TARV_ENGINE_LIB names, once per process, and its exported functions bound by their mangled
// names.
//
// A host suite lists the functions it calls in an X-macro of (member, function, type, mangled)
// and declares its table with TARV_ENGINE_API(Engine, Api, LIST): a struct Engine with one
// member per function and an `error` text (empty when the library opened and every function was
// found), and `const Engine& Api()`, which binds them on its first call. Each type is checked
// against the header's declaration when the suite compiles.
#pragma once

#include <string>
#include <type_traits>

namespace tarv::test {

// The library's handle (opened on the first call, never closed); null with *error set when it
// cannot be opened.
void* EngineLibrary(std::string* error);
// The address of an exported function of the library; null, with " missing <mangled>" appended
// to *error, when the library does not export it.
void* EngineSymbol(const char* mangled, std::string* error);

}  // namespace tarv::test

#define TARV_ENGINE_MEMBER(member, function, type, mangled) \
    std::type_identity_t<type> member = nullptr;
#define TARV_ENGINE_CHECK(member, function, type, mangled) \
    static_assert(sizeof(static_cast<type>(&function)) == sizeof(void (*)()));
#define TARV_ENGINE_BIND(member, function, type, mangled) \
    e.member = reinterpret_cast<type>(::tarv::test::EngineSymbol(mangled, &e.error));

#define TARV_ENGINE_API(Struct, getter, LIST)                       \
    struct Struct {                                                 \
        LIST(TARV_ENGINE_MEMBER)                                    \
        std::string error;                                          \
    };                                                              \
    LIST(TARV_ENGINE_CHECK)                                         \
    inline const Struct& getter() {                                 \
        static const Struct engine = [] {                           \
            Struct e;                                               \
            if (::tarv::test::EngineLibrary(&e.error) != nullptr) { \
                LIST(TARV_ENGINE_BIND)                              \
            }                                                       \
            return e;                                               \
        }();                                                        \
        return engine;                                              \
    }
