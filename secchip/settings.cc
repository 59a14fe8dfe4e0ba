// The chip's provisioning values, fixed at build time (see the README's build
// settings); they are never logged.
#include "secchip/internal.h"
#include "secchip_settings.h"

const unsigned char deskey[24] = {SECCHIP_DESKEY_BYTES};

namespace secchip {

const std::array<unsigned char, 8> kAccessCode1 = {SECCHIP_ACCESS_CODE1_BYTES};
const std::array<unsigned char, 8> kAccessCode2 = {SECCHIP_ACCESS_CODE2_BYTES};

}  // namespace secchip
