// What the natively built driver makes of devices, for the installation file's check
// (check_inf.py): for each line of standard INQUIRY data on stdin, 36 bytes in hexadecimal, one
// line out with VerifyInquiry's answer and the DriveId ExtensionInit records, as the tape class
// would call them through the driver's registration record.
#include <exception>
#include <iostream>
#include <string>

#include "classhost/tape_device.h"
#include "tape/zrt.h"

namespace {

bool parse_inquiry(const std::string& line, INQUIRYDATA& inquiry) {
    if (line.size() != 2 * sizeof(INQUIRYDATA)) {
        return false;
    }
    auto* bytes = reinterpret_cast<unsigned char*>(&inquiry);
    for (std::size_t i = 0; i < sizeof(INQUIRYDATA); ++i) {
        std::size_t used = 0;
        const std::string pair = line.substr(2 * i, 2);
        try {
            bytes[i] = static_cast<unsigned char>(std::stoul(pair, &used, 16));
        } catch (const std::exception&) {
            return false;
        }
        if (used != 2) {
            return false;
        }
    }
    return true;
}

}  // namespace

int main() {
    const zrt::Result<TAPE_INIT_DATA_EX> driver = zrt::registered_driver();
    if (!driver) {
        std::cerr << "inquiry_verdict: " << driver.error().message << "\n";
        return 1;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        INQUIRYDATA inquiry{};
        if (!parse_inquiry(line, inquiry)) {
            std::cerr << "inquiry_verdict: not 36 bytes of INQUIRY data in hexadecimal: " << line
                      << "\n";
            return 2;
        }
        MINITAPE_EXTENSION extension{0xEEEEEEEE, 0};
        const BOOLEAN accepted = driver->VerifyInquiry(&inquiry, nullptr);
        driver->ExtensionInit(&extension, &inquiry, nullptr);
        std::cout << (accepted ? "accepts" : "refuses") << " " << extension.DriveId << "\n";
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}
