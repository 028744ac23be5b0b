#include "QuorlinAgent/platform/sqlite/Connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

namespace quorlin::platform::sqlite {
namespace {

// True when `tail` holds only white space and SQL comments.
bool isBlankSQL(std::string_view tail) {
  std::size_t i = 0;
  while (i < tail.size()) {
    if (std::isspace(static_cast<unsigned char>(tail[i])) || tail[i] == ';') {
      ++i;
    } else if (tail.substr(i, 2) == "--") {
      auto end = tail.find('\n', i);
      i = end == std::string_view::npos ? tail.size() : end + 1;
    } else if (tail.substr(i, 2) == "/*") {
      auto end = tail.find("*/", i + 2);
      i = end == std::string_view::npos ? tail.size() : end + 2;
    } else {
      return false;
    }
  }
  return true;
}

// What a path that is not a regular file is, for the refusal.
std::string kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISFIFO(mode)) return "a named pipe";
  return "a device";
}

// The database holds the user's sheets, scenes and account state; nobody else may read it.
// SQLite would create the file 0644 less the umask, and gives its -wal and -shm files the mode
// of the database file. So the file is created 0600 here before SQLite opens it (an empty file is
// a new database to SQLite), which leaves no moment in which any of the three is readable by
// others; a file an earlier build left readable, with its companions, is closed to others too.
// Only a regular file of one name is opened, and only such files are ever closed to others: a
// symbolic link in the file's place would hand the mode change, and the user's data, to whatever
// it points at, and a hard link would do the same to the file it shares with another name.
void createPrivately(const std::filesystem::path& path) {
  if (path.empty() || path == ":memory:") return;
  // No descriptor is ever opened on an existing file: closing one drops every POSIX lock this
  // process holds on it, the shared lock of each open SQLite connection included. Another
  // process could then take the file's exclusive lock as its last connection closes, checkpoint
  // and delete the write-ahead log under this process's connections, and every later commit
  // here would go to the unlinked log, lost to all other readers.
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno != ENOENT) return;  // SQLite's own open reports why
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) throw layerError(SQLITE_CANTOPEN, std::strerror(errno));
    if (fd >= 0) ::close(fd);  // new: nobody holds a lock on it yet
    return;
  }
  if (!S_ISREG(info.st_mode))
    throw layerError(SQLITE_CANTOPEN, "it is " + kindOf(info.st_mode) + ", not a regular file");
  if (info.st_nlink > 1)
    throw layerError(SQLITE_CANTOPEN, "it has " + std::to_string(info.st_nlink) + " hard links, not a file of its own");
  if (info.st_uid != ::geteuid() || (info.st_mode & 077) == 0) return;
  (void)::chmod(path.c_str(), 0600);
  for (const char* suffix : {"-wal", "-shm"}) {
    auto companion = path.string() + suffix;
    if (::lstat(companion.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_nlink == 1 &&
        info.st_uid == ::geteuid())
      (void)::chmod(companion.c_str(), 0600);
  }
}

}  // namespace

Connection::Connection(const std::filesystem::path& path, Mode mode, std::chrono::milliseconds busyTimeout) {
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  flags |= mode == Mode::readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
  if (mode == Mode::readWriteCreate) createPrivately(path);
  int result = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (result != SQLITE_OK) {
    Error error = lastError(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw error;
  }
  sqlite3_extended_result_codes(db_, 1);
  busyTimeout_ = busyTimeout;
  try {
    // Without a busy handler a write that meets another pool's or process's writer would fail at
    // once with SQLITE_BUSY instead of waiting its turn.
    if (sqlite3_busy_handler(db_, &Connection::waitForLock, this) != SQLITE_OK) throw lastError(db_);
    exec("PRAGMA foreign_keys = ON");
    // Documents are stored inline, ahead of the date columns: mapping the file lets a list that
    // needs only the short columns hop over a document's overflow pages instead of copying them.
    exec("PRAGMA mmap_size = 2147418112");
  } catch (...) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

int Connection::waitForLock(void* context, int attempts) noexcept {
  // Short, even steps: a writer that hands the lock straight on to its own next transaction
  // leaves only brief gaps, and SQLite's own timeout, which backs off to 100 ms steps, can miss
  // every one of them for seconds while this connection's timeout runs out.
  auto* connection = static_cast<Connection*>(context);
  auto now = std::chrono::steady_clock::now();
  if (attempts == 0) connection->busySince_ = now;
  if (now - connection->busySince_ >= connection->busyTimeout_) return 0;
  std::this_thread::sleep_for(std::chrono::microseconds(500));
  return 1;
}

Connection::~Connection() {
  for (auto& [sql, slot] : statements_) sqlite3_finalize(slot.statement);
  sqlite3_close_v2(db_);
}

Statement Connection::prepare(std::string_view sql) {
  auto found = statements_.find(sql);
  if (found != statements_.end() && !found->second.lent) {
    found->second.lent = true;
    return Statement(db_, found->second);
  }
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int result = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (result != SQLITE_OK) throw lastError(db_);
  std::string_view rest = tail ? sql.substr(static_cast<std::size_t>(tail - sql.data())) : std::string_view();
  if (!raw || !isBlankSQL(rest)) {
    sqlite3_finalize(raw);
    throw layerError(SQLITE_MISUSE, raw ? "prepare takes one statement; found more SQL after it"
                                        : "prepare found no statement in the SQL text");
  }
  if (found != statements_.end() || statements_.size() >= kCachedStatements) return Statement(db_, raw);
  // From here the connection owns the compiled statement and lends it.
  auto& slot = statements_.emplace(std::string(sql), detail::StatementSlot{raw, true}).first->second;
  return Statement(db_, slot);
}

void Connection::exec(const char* sql) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) throw lastError(db_);
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::totalChanges() const { return sqlite3_total_changes64(db_); }

std::int64_t Connection::lastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::inTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

void Connection::rollbackQuietly() noexcept {
  if (inTransaction()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

}  // namespace quorlin::platform::sqlite
