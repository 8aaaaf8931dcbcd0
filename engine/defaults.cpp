// defaults.cpp - weak defaults of what the contract side provides: the
// allow-all policy and entry points that do nothing. The contract side's
// ordinary definitions replace them at link time.
#include "include/mqttbroker.h"
#include "policy.h"

namespace lumora::engine {

__attribute__((weak)) std::unique_ptr<Policy> make_policy(const StartConfig&) {
  return std::make_unique<AllowAllPolicy>();
}

}  // namespace lumora::engine

extern "C" {

__attribute__((weak)) int update_acl(int, int, size_t, const char*, int, size_t,
                                     const char*, int, size_t, const char*) {
  return 0;
}

__attribute__((weak)) void add_dbcredential(const char*, size_t, const char*,
                                            size_t, const char*, size_t, int) {}

__attribute__((weak)) void update_customer_limits(size_t, const char*, int,
                                                  int64_t, int) {}

__attribute__((weak)) void reset_publish_count(void) {}

__attribute__((weak)) void RUVOAuth(const char*, size_t, const uint8_t*, size_t,
                                    const char*, size_t, const char*, size_t,
                                    const uint8_t*, size_t, int, int, int,
                                    double, const char*, size_t, int, int64_t,
                                    int, int auth_failed, int, int64_t fd_iset) {
  (void)auth_failed;
  (void)fd_iset;
}

}  // extern "C"
