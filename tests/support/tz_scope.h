// Test helper: sets the process time zone (TZ) for as long as the object
// lives, and restores the previous setting afterwards. Child processes
// started meanwhile (oracle tools) inherit the zone.
#pragma once

#include <ctime>
#include <optional>
#include <string>

#include "support/env_scope.h"

class TzScope {
public:
    explicit TzScope(const char* tz) : env_(std::in_place, "TZ", std::string(tz)) { tzset(); }
    ~TzScope() {
        env_.reset();  // the previous zone back before it is read again
        tzset();
    }
    TzScope(const TzScope&) = delete;
    TzScope& operator=(const TzScope&) = delete;

private:
    std::optional<EnvScope> env_;
};
