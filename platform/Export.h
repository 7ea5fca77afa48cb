// Symbol visibility: the engine library is built with hidden visibility and exports only
// what is marked TARV_API.
#pragma once

#define TARV_API __attribute__((visibility("default")))
