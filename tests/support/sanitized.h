// Whether this build runs under AddressSanitizer: some tests cannot run beside its runtime.
#pragma once

namespace dralvo::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
inline constexpr bool kSanitized = __has_feature(address_sanitizer);
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace dralvo::testing
