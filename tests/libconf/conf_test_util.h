// Helpers of the configuration tests: an owning pointer to a configuration
// and a string vector taken over as a std::vector.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "libconf/conf.h"
#include "libpal/string/str_vector.h"

namespace conf_test {

struct ConfDeleter {
    void operator()(conf_t* c) const { conf_free(c); }
};
using ConfPtr = std::unique_ptr<conf_t, ConfDeleter>;

// The items of v (NULL: none) as strings; v is freed.
inline std::vector<std::string> vec(str_vector_t* v) {
    std::vector<std::string> out;
    if (!v) return out;
    for (uint32_t i = 0; i < v->count; ++i) out.emplace_back(v->items[i]);
    str_vector_free(v);
    return out;
}

}  // namespace conf_test
