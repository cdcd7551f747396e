#include "platform/internal/decimal.h"

namespace tulkan {

bool parseDecimalInRange(const char* word, int64_t minimum, int64_t maximum, int64_t* value) {
  const bool negative = *word == '-';
  if (negative) ++word;
  if (*word == '\0') return false;
  // Past the bound on its side the magnitude stops growing, so that no word wraps around into the
  // range however long it is.
  const uint64_t bound = negative ? 0 - static_cast<uint64_t>(minimum < 0 ? minimum : 0)
                                  : static_cast<uint64_t>(maximum > 0 ? maximum : 0);
  uint64_t magnitude = 0;
  for (; *word != '\0'; ++word) {
    if (*word < '0' || *word > '9') return false;
    magnitude =
        magnitude > bound / 10 ? bound + 1 : magnitude * 10 + static_cast<uint64_t>(*word - '0');
  }
  if (magnitude > bound) return false;
  const int64_t number =
      negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  if (number < minimum || number > maximum) return false;
  *value = number;
  return true;
}

}  // namespace tulkan
