// Symbols of the core library that the extension modules link against.
// nanobind's namespace is hidden, and GCC hides every function that mentions a
// hidden type unless the declaration says otherwise, so the core marks its API.
#pragma once
#define TAVRO_API __attribute__((visibility("default")))
