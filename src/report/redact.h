// Secrets kept out of the logs: which field names mark a secret, and the
// texts that stand in for their values.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kova {

// Field names that mark secrets. A name is split into words (at every
// character that is no letter or digit, at a change of case from lower to
// upper, before the last capital of a run followed by a small letter, and
// between letters and digits), so that user_password, passwordConfirm,
// X-API-Key and pwd2 are secrets and passage or compass are not:
// - the long marks (password, passwd, passphrase, passcode, secret, token,
//   apikey, authorization, credential) anywhere in the name, separators
//   left out (over-redacting "secretary" costs nothing; missing
//   "newpassword" would leak);
// - the short marks (pass, pwd, pw, auth) as whole words;
// - each extra name as a whole word or run of words (card_number marks
//   billing_card_number);
// - the names Cookie and Set-Cookie, and the CSRF field, as whole names.
class SecretNames {
 public:
  SecretNames() = default;
  SecretNames(const std::vector<std::string>& extra, std::string_view csrfField);
  bool IsSecret(std::string_view name) const;

 private:
  std::vector<std::vector<std::string>> extra_;  // words of each extra name
  std::string csrfField_;                        // lower case
};

// "[redacted, N bytes]".
std::string Redacted(size_t bytes);

// A text of name=value pairs joined by "&" (a query, a form body, or a URI
// with a query after "?") with the value of every pair whose name marks a
// secret redacted; the rest byte for byte. Names are read percent-decoded
// ("pass%77ord" is a password too). No pair to redact: the text as it is.
std::string RedactPairs(std::string_view text, const SecretNames& names);
// text with every value (as written, and decoded) of a secret pair of
// pairs replaced by its redaction, wherever it stands: for a text judged
// after a rewrite of its own (a query's names and values joined by spaces).
// Values under 3 bytes are left: they would blot out the whole text.
std::string RedactValuesOf(std::string_view text, std::string_view pairs, const SecretNames& names);
// RedactPairs on the query of a request target only (what follows "?").
std::string RedactTarget(std::string_view target, const SecretNames& names);

// The names in force for the reports, published at every load and reload.
void SetSecretNames(std::shared_ptr<const SecretNames> names);
std::shared_ptr<const SecretNames> CurrentSecretNames();

}  // namespace kova
