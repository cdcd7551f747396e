/*
 * Turns the KEY=VALUE words that follow an intent keyword into an IntentArgs and writes that
 * record into a parcel. readIntentArgs tokenises a copy of each word with strtok_r, matching keys
 * case-sensitively and letting a later word for the same key overwrite an earlier one. writeIntent
 * then emits the fields in one fixed order, which whoever reads the record must follow.
 */
#include "tool/call/intent.h"

#include <cstring>

#include "tool/call/number.h"

namespace tulkan {
namespace {

// Closes the record after the categories, as a trailing int32 -1.
constexpr int32_t kRecordEnd = -1;

void writeStringOrAbsent(Parcel& parcel, const std::optional<std::string>& text) {
  parcel.writeOptionalString16(text ? std::optional<String16>(String16(text->c_str()))
                                    : std::nullopt);
}

std::optional<std::string> optionalText(const char* value) {
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// strtok_r writes NULs into the copy and merges adjacent commas, so "c1,,c2" gives two entries and
// a value of only commas gives none.
std::vector<std::string> splitCategories(const char* value) {
  std::vector<std::string> categories;
  if (value == nullptr) return categories;
  std::string copy = value;
  char* rest = nullptr;
  for (char* item = strtok_r(copy.data(), ",", &rest); item != nullptr;
       item = strtok_r(nullptr, ",", &rest)) {
    categories.emplace_back(item);
  }
  return categories;
}

}  // namespace

IntentArgs readIntentArgs(int argc, char* argv[], int& argIndex) {
  IntentArgs intent;
  for (; argIndex < argc; ++argIndex) {
    std::string word = argv[argIndex];  // tokenised in a copy: argv stays as it was
    char* rest = nullptr;
    const char* key = strtok_r(word.data(), "=", &rest);
    // Only an empty word or one made only of "=" has no key; reading stops there and argIndex
    // stays on that word.
    if (key == nullptr) break;
    const char* value = strtok_r(nullptr, "=", &rest);
    if (std::strcmp(key, "action") == 0) {
      intent.action = optionalText(value);
    } else if (std::strcmp(key, "data") == 0) {
      intent.data = optionalText(value);
    } else if (std::strcmp(key, "type") == 0) {
      intent.type = optionalText(value);
    } else if (std::strcmp(key, "launchFlags") == 0) {
      // Read through the 32-bit parse and reinterpreted, so "-1" and "4294967295" both give -1.
      intent.launchFlags =
          value != nullptr ? static_cast<int32_t>(parseLenientDecimal32(value)) : 0;
    } else if (std::strcmp(key, "component") == 0) {
      intent.component = optionalText(value);
    } else if (std::strcmp(key, "categories") == 0) {
      intent.categories = splitCategories(value);
    }
  }
  return intent;
}

void writeIntent(Parcel& parcel, const IntentArgs& intent) {
  writeStringOrAbsent(parcel, intent.action);
  writeStringOrAbsent(parcel, intent.data);
  writeStringOrAbsent(parcel, intent.type);
  parcel.writeInt32(intent.launchFlags);
  writeStringOrAbsent(parcel, intent.component);
  parcel.writeInt32(static_cast<int32_t>(intent.categories.size()));
  for (const std::string& category : intent.categories) {
    parcel.writeString16(String16(category.c_str()));
  }
  parcel.writeInt32(kRecordEnd);
}

}  // namespace tulkan
