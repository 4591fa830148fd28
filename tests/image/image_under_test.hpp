// The image the image tests check: the build's, or another one named by VEMLIK_IMAGE (the
// mutants of make mutate).
#pragma once
#include <cstdlib>
#include <string>

inline std::string image_under_test() {
    const char* other = std::getenv("VEMLIK_IMAGE");
    return other && *other ? other : FIRMWARE_ELF;
}
