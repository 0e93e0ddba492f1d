// Locale and message catalogue selection of the target OS.
#pragma once

namespace host {
// Locale of every category from the environment (setlocale with the empty text).
void setlocale_from_environment();
// Selects the message text domain.
void textdomain(const char* domain);
}  // namespace host
