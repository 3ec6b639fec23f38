// Prints the INQUIRY identification constants the driver claims drives by, for the build to
// name in the installation file's hardware IDs (driver/make_inf.py): one line each, its role
// and its bytes in hexadecimal, exactly as many as the driver compares.
#include <cstddef>
#include <cstdio>

#include "tape/zrt.h"

namespace {

template <std::size_t Length>
void print(const char* role, const UCHAR (&bytes)[Length]) {
    std::printf("%s ", role);
    for (const UCHAR byte : bytes) {
        std::printf("%02X", static_cast<unsigned>(byte));
    }
    std::printf("\n");
}

}  // namespace

int main() {
    print("vendor", zrt::kVendorId);
    print("product", zrt::kProductIdFull);
    print("product-prefix", zrt::kProductIdPrefix);
    return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
