// PHP injection: serialised objects for unserialize(), stream wrappers for
// include and file functions, and PHP code.
#pragma once

#include <optional>
#include <string_view>

#include "screen/analyser.h"

namespace kova {

// A serialised object `O:8:"stdClass":1:{` or `C:` custom object whose
// class name has the declared length, also inside an array ("serialized
// object"); a stream wrapper `php://`, `phar://`, `expect://`, `zip://`,
// `glob://`, `data://`, `compress.zlib://` … ("stream wrapper"); an opening
// tag `<?php` or `<?=` ("code"); a call of a function that runs code or
// commands with an argument PHP passes on (`system($_GET[c])`,
// `eval(base64_decode(`, `preg_replace` with the e modifier, "dangerous
// call"); a variable function call `$_GET[a]($_GET[b])` ("variable function");
// a built-in class that reads files or fetches URLs constructed
// (`new SplFileObject(`, "dangerous class"); a php.ini directive set from the
// request (`allow_url_include=1`, "directive").
// Finding analyser "PHP".
std::optional<Finding> analysePHP(std::string_view value);

}  // namespace kova
