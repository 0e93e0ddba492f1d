/*
 * Forwards to the C library, where the locale and message domain are process-wide.
 */
#include "host/locale.h"

#include <libintl.h>

#include <clocale>

namespace host {

void setlocale_from_environment() { std::setlocale(LC_ALL, ""); }

void textdomain(const char* domain) { ::textdomain(domain); }

}  // namespace host
