// Content-type sniffing after the WHATWG MIME Sniffing standard: the first
// 512 bytes are matched against the signature table (HTML and XML, PDF and
// PostScript, byte-order marks, images, audio and video, fonts, archives)
// and otherwise judged text or binary.
#pragma once

#include <string>
#include <string_view>

namespace kova {

// Always a valid type: "application/octet-stream" when nothing matches and
// the data looks binary, "text/plain; charset=utf-8" when it looks like text.
std::string DetectContentType(std::string_view data);

// Whether content really is of the declared type: the sniffed type and the
// declared one compared byte for byte, the JPEG aliases (image/jpeg,
// image/jpg, image/pjpeg) counting as one.
bool detectAndValidateMimeType(std::string_view declared, std::string_view content);

}  // namespace kova
