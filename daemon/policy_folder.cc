#include "daemon/policy_folder.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <sstream>

#include "daemon/service_table.h"
#include "daemon/user_database.h"
#include "platform/api/unique_fd.h"

namespace tulkan {
namespace {

// Errors reported of one folder at most: a file that is not a policy at all says enough by then.
constexpr size_t kMaxErrors = 100;

class FolderReader {
 public:
  explicit FolderReader(std::vector<PolicyRule>* rules) : rules_(rules) {}

  void readFile(const std::string& path);
  void fail(const std::string& message) {
    if (errors_.size() < kMaxErrors) errors_.push_back(message);
  }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  void readLine(const std::string& path, int number, const std::string& line);
  // Reads a subject word into rule; returns what is wrong with it, or "".
  static std::string readSubject(const std::string& word, PolicyRule* rule);
  // Reads a pattern word into rule; returns what is wrong with it, or "".
  static std::string readPattern(const std::string& word, PolicyRule* rule);

  std::vector<PolicyRule>* rules_;
  std::vector<std::string> errors_;
};

// The policy files of a folder, in name order: names ending ".conf", dot files left out as a
// shell's `*.conf` leaves them.
Status listPolicyFiles(const std::string& folder, std::vector<std::string>* names) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return Status(kNameNotFound, "no policy folder " + folder);
    return Status(kInvalidName, folder + ": " + std::strerror(errno));
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name[0] != '.' && name.size() > 5 && name.ends_with(".conf")) names->push_back(name);
  }
  ::closedir(dir);
  std::sort(names->begin(), names->end());
  return Status();
}

// The whole of a regular file of at most kMaxPolicyFileBytes, or what is wrong.
std::optional<std::string> readSmallFile(const std::string& path, std::string* error) {
  // Not blocking: a FIFO named like a policy file must not stop the daemon.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat status;
  if (!file.valid() || ::fstat(file.get(), &status) != 0) {
    *error = path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  if (!S_ISREG(status.st_mode)) {
    *error = path + ": not a regular file";
    return std::nullopt;
  }
  std::string text;
  char chunk[8192];
  for (;;) {
    const ssize_t got = ::read(file.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      *error = path + ": " + std::strerror(errno);
      return std::nullopt;
    }
    if (got == 0) return text;
    text.append(chunk, static_cast<size_t>(got));
    if (text.size() > kMaxPolicyFileBytes) {
      *error = path + ": larger than " + std::to_string(kMaxPolicyFileBytes) + " bytes";
      return std::nullopt;
    }
  }
}

// A uid or gid written as a number, or nullopt for a word that is not one.
std::optional<uint32_t> readId(const std::string& word) {
  if (word.empty() || word.size() > 10 ||
      !std::all_of(word.begin(), word.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const unsigned long long value = std::stoull(word);
  // (uid_t) -1 means no user to the system's calls.
  if (value >= UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(value);
}

void FolderReader::readFile(const std::string& path) {
  std::string error;
  const std::optional<std::string> text = readSmallFile(path, &error);
  if (!text) {
    fail(error);
    return;
  }
  std::istringstream lines(*text);
  std::string line;
  for (int number = 1; std::getline(lines, line); ++number) readLine(path, number, line);
}

void FolderReader::readLine(const std::string& path, int number, const std::string& line) {
  std::istringstream words(line.substr(0, line.find('#')));
  std::vector<std::string> word;
  for (std::string next; words >> next;) word.push_back(next);
  if (word.empty()) return;
  const std::string where = path + ":" + std::to_string(number) + ": ";
  if (word.size() != 3) {
    fail(where + "a rule is ACTION PATTERN SUBJECT, found " + std::to_string(word.size()) +
         " words");
    return;
  }
  PolicyRule rule{};
  if (word[0] == "register") {
    rule.action = PolicyRule::kRegister;
  } else if (word[0] == "find") {
    rule.action = PolicyRule::kFind;
  } else {
    fail(where + "unknown action '" + word[0] + "': register or find");
    return;
  }
  std::string wrong = readPattern(word[1], &rule);
  if (wrong.empty()) wrong = readSubject(word[2], &rule);
  if (!wrong.empty()) {
    fail(where + wrong);
    return;
  }
  if (rules_->size() == kMaxPolicyRules) {
    fail(where + "more than " + std::to_string(kMaxPolicyRules) + " rules");
    return;
  }
  rule.file = path;
  rule.line = number;
  rules_->push_back(std::move(rule));
}

std::string FolderReader::readPattern(const std::string& word, PolicyRule* rule) {
  rule->prefix = word.ends_with('*');
  const std::string text = rule->prefix ? word.substr(0, word.size() - 1) : word;
  if (text.find('*') != std::string::npos) return "'*' may only end a pattern: '" + word + "'";
  rule->pattern = String16(text.c_str());
  // A prefix is judged as the names it starts; `*` alone is the empty prefix.
  if (!(rule->prefix && text.empty()) && !isValidServiceName(rule->pattern)) {
    return "not a service name or prefix: '" + word + "'";
  }
  rule->patternText = word;
  return "";
}

std::string FolderReader::readSubject(const std::string& word, PolicyRule* rule) {
  if (word == "anyone") {
    rule->subject = PolicyRule::kAnyone;
    return "";
  }
  const bool user = word.starts_with("user=");
  if (!user && !word.starts_with("group=")) {
    return "unknown subject '" + word + "': user=NAME|UID, group=NAME|GID or anyone";
  }
  rule->subject = user ? PolicyRule::kUser : PolicyRule::kGroup;
  const std::string who = word.substr(word.find('=') + 1);
  std::optional<uint32_t> id = readId(who);
  if (!id && !who.empty()) id = user ? userIdNamed(who) : groupIdNamed(who);
  if (!id) return std::string(user ? "no user '" : "no group '") + who + "'";
  rule->id = *id;
  return "";
}

}  // namespace

Status readPolicyFolder(const std::string& folder, std::vector<PolicyRule>* rules) {
  std::vector<std::string> names;
  const Status listed = listPolicyFiles(folder, &names);
  if (!listed.ok()) return listed;
  std::vector<PolicyRule> read;
  FolderReader reader(&read);
  if (names.size() > kMaxPolicyFiles) {
    reader.fail(folder + ": more than " + std::to_string(kMaxPolicyFiles) + " policy files");
    names.clear();
  }
  for (const std::string& name : names) reader.readFile(folder + "/" + name);
  if (reader.errors().empty()) {
    *rules = std::move(read);
    return Status();
  }
  std::string message;
  for (const std::string& error : reader.errors()) message += (message.empty() ? "" : "\n") + error;
  return Status(kInvalidName, message);
}

}  // namespace tulkan
