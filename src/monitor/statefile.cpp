/*
 * Reads, decodes and atomically replaces the JSON state file. On the way in, ReadStateFile yields
 * the raw text and DecodeState turns it into a StateFile, with each record's from_json throwing on
 * a wrong type and DecodeState turning that into an Error. On the way out, SaveState backs up the
 * old stream list if the new one is empty, then encodes, creates the directory and replaces the
 * file, in that order. No lock is taken here and nothing is kept between calls.
 */
#include "monitor/statefile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "base/log.h"
#include "base/text.h"

namespace sw::monitor {

namespace {

// Leaves out untouched when the key is absent or null, so callers reset their record first and the
// defaults show through. A value of the wrong type throws.
template <class T>
void readIfPresent(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it != j.end() && !it->is_null()) out = it->get<T>();
}

// Looking up a key in a non-object just finds nothing, so without this check a wrong value would
// pass as a record full of defaults.
void requireObject(const Json& j, const char* what) {
  if (!j.is_object()) {
    throw Json::type_error::create(302, std::string(what) + " must be an object", &j);
  }
}

// A stored number of seconds, held within int64 whatever the file says (a huge or fractional
// value must not overflow on its way to a duration).
int64_t savedSeconds(const Json& v) {
  // Tested before the signed case because is_number_integer is also true for unsigned numbers;
  // 18446744073709551615 would otherwise come out as -1.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  const double d = v.get<double>();  // throws for a non-number, like any other bad value
  if (std::isnan(d)) return 0;
  // Converting a double outside the int64 range is undefined, so the limits sit just inside it,
  // near 9.22e18. 1e30 becomes INT64_MAX, while 2.9 is cut to 2.
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

std::string errText(int err) {
  char buf[256];
  // This is the GNU strerror_r: the text is in the returned pointer, which need not point into
  // buf.
  std::string msg = strerror_r(err, buf, sizeof buf);
  if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
  return msg;
}

// OS error texts in the usual form: "open /x/streams.json: permission denied".
Error osError(const char* op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, errText(err));
}

// Replaces path with bytes: a new temporary file of mode 0600 beside it, created exclusively
// under a unique name (a link planted there is never followed), synced, renamed over path, and
// the directory synced so the rename survives a power cut. The old file stays intact until the
// rename.
Result<void> replaceFile0600(const std::string& path, const std::string& bytes) {
  // mkostemp overwrites the six X's with the name it chose, so tmp is the real file from there on.
  // Being in the same directory keeps the rename within one filesystem.
  std::string tmp = path + ".tmp.XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return osError("open", path + ".tmp", errno);
  // Callers build the Error, and so read errno, before this runs; close and unlink could change
  // it.
  auto fail = [&](Error e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  ::fchmod(fd, 0600);
  size_t off = 0;
  while (off < bytes.size()) {
    // write may take only part of the data, so off advances by what was accepted and the loop goes
    // on with the rest.
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write", tmp, errno));
    }
    off += static_cast<size_t>(n);
  }
  // Must come before the rename: otherwise a crash could leave the new name pointing at data that
  // never reached the disk.
  if (::fsync(fd) != 0) return fail(osError("sync", tmp, errno));
  // close can still report a write error. fail is not used here because it would close the
  // descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(tmp.c_str());
    return osError("close", tmp, errno);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = Errorf("rename {} {}: {}", tmp, path, errText(errno));
    ::unlink(tmp.c_str());
    return e;
  }
  // A bare file name has no parent path, so the current directory is synced. This step is best
  // effort: the new file is already in place and the result stays Ok.
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

// Creates each prefix in turn: "/a/b" gives "/a", then "/a/b". The search starts at index 1, which
// skips the leading slash.
Result<void> mkdirAll(const std::string& dir) {
  if (dir.empty()) return Ok();
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    cur = dir.substr(0, pos);
    if (cur.empty()) continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return osError("mkdir", cur, errno);
  }
  struct stat st {};
  // EEXIST above does not say what exists, so the final path is checked here. stat follows links,
  // so a link to a directory is accepted.
  if (::stat(dir.c_str(), &st) != 0) return osError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return osError("mkdir", dir, ENOTDIR);
  return Ok();
}

}  // namespace

// ---- records ----

void to_json(Json& j, const RelayConfig& r) {
  j = Json::object();
  j["url"] = r.URL;
  j["enabled"] = r.Enabled;
  if (!r.Passphrase.empty()) j["passphrase"] = r.Passphrase;
}

void from_json(const Json& j, RelayConfig& r) {
  requireObject(j, "relay");
  // Clears whatever the caller's object held, so an absent key cannot keep an old value.
  r = RelayConfig{};
  readIfPresent(j, "url", r.URL);
  readIfPresent(j, "enabled", r.Enabled);
  readIfPresent(j, "passphrase", r.Passphrase);
}

void to_json(Json& j, const SNMPConfig& c) {
  j = Json::object();
  j["enabled"] = c.Enabled;
  j["target"] = c.Target;
  j["community"] = c.Community;
  j["alarm_on"] = c.AlarmOn;
}

void from_json(const Json& j, SNMPConfig& c) {
  requireObject(j, "snmp");
  c = SNMPConfig{};
  readIfPresent(j, "enabled", c.Enabled);
  readIfPresent(j, "target", c.Target);
  readIfPresent(j, "community", c.Community);
  readIfPresent(j, "alarm_on", c.AlarmOn);
}

void to_json(Json& j, const AccessConfig& c) {
  j = Json::object();
  j["viewer_enabled"] = c.ViewerEnabled;
  j["viewer_user"] = c.ViewerUser;
  j["viewer_hash"] = c.ViewerHash;
  if (!c.AdminHash.empty()) j["admin_hash"] = c.AdminHash;
}

void from_json(const Json& j, AccessConfig& c) {
  requireObject(j, "access");
  c = AccessConfig{};
  readIfPresent(j, "viewer_enabled", c.ViewerEnabled);
  readIfPresent(j, "viewer_user", c.ViewerUser);
  readIfPresent(j, "viewer_hash", c.ViewerHash);
  readIfPresent(j, "admin_hash", c.AdminHash);
}

void to_json(Json& j, const StreamSpec& s) {
  j = Json::object();
  j["url"] = s.URL;
  if (!s.Name.empty()) j["name"] = s.Name;
  if (!s.Group.empty()) j["group"] = s.Group;
  // These members are tested for being set, not for their value, so a setting that equals the
  // default is still written and stays distinct from an unset one.
  if (s.Thresholds) j["thresholds"] = *s.Thresholds;
  if (s.Audio) j["audio"] = *s.Audio;
  if (s.Video) j["video"] = *s.Video;
  if (s.Relay) j["relay"] = *s.Relay;
  if (s.Paused) j["paused"] = true;
}

void from_json(const Json& j, StreamSpec& s) {
  requireObject(j, "stream");
  s = StreamSpec{};
  readIfPresent(j, "url", s.URL);
  readIfPresent(j, "name", s.Name);
  readIfPresent(j, "group", s.Group);
  readIfPresent(j, "thresholds", s.Thresholds);
  readIfPresent(j, "audio", s.Audio);
  readIfPresent(j, "video", s.Video);
  readIfPresent(j, "relay", s.Relay);
  readIfPresent(j, "paused", s.Paused);
}
// ---- the file ----

// Whole seconds in the duration notation, also beyond what a Duration holds.
std::string SecondsText(int64_t sec) {
  constexpr int64_t kMaxDurationSec = INT64_MAX / 1'000'000'000;
  // Within about 9.2 billion seconds the product fits in int64 nanoseconds; beyond that it would
  // overflow and the text is built by hand.
  if (sec > -kMaxDurationSec && sec < kMaxDurationSec) return FormatDuration(sec * kSecond);
  // Negating in unsigned arithmetic also works for INT64_MIN, which has no positive int64
  // counterpart. 10000000000 prints as "2777777h46m40s".
  const uint64_t a = sec < 0 ? 0 - static_cast<uint64_t>(sec) : static_cast<uint64_t>(sec);
  return fmt::format("{}{}h{}m{}s", sec < 0 ? "-" : "", a / 3600, a % 3600 / 60, a % 60);
}

Result<StateFile> DecodeState(const std::string& text) {
  // One stray byte must not cost every stream: invalid UTF-8 is read as U+FFFD.
  Result<Json> parsed = ParseJson(ToValidUTF8(text));
  if (!parsed) return parsed.error();
  const Json& j = *parsed;
  StateFile st;
  if (j.is_null()) return st;
  // One bad value rejects the whole file: the partly filled st is dropped and only the error is
  // returned.
  try {
    requireObject(j, "state");
    readIfPresent(j, "streams", st.streams);
    readIfPresent(j, "default_thresholds", st.defaultTh);
    readIfPresent(j, "snmp", st.snmp);
    readIfPresent(j, "audio_default", st.audioDefault);
    readIfPresent(j, "access", st.access);
    readIfPresent(j, "group_order", st.groupOrder);
    if (auto it = j.find("thumb_interval_sec"); it != j.end() && !it->is_null()) {
      st.thumbSec = savedSeconds(*it);
    }
  } catch (const Json::exception& e) {
    return Error(e.what());
  }
  return st;
}

// Reads a regular file. Anything else is refused without reading it (a FIFO would block the
// open or the read forever).
StateRead ReadStateFile(const std::string& path) {
  StateRead out;
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer, so the type
  // check below gets its turn.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) {
      // data remains a successful empty string here, so callers must look at notExist before using
      // it.
      out.notExist = true;
      return out;
    }
    out.data = osError("open", path, errno);
    return out;
  }
  struct stat st {};
  // Checks the opened descriptor rather than the path, so the file tested is the file read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    out.notRegular = true;
    out.data = Errorf("{} no es un archivo regular", path);
    return out;
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.data = osError("read", path, errno);
      ::close(fd);
      return out;
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  out.data = std::move(text);
  return out;
}

void SaveState(const std::string& path, const Json& j, bool noStreams) {
  // Removing every stream must never lose the last non-empty list.
  if (noStreams) {
    // Must happen before the file is replaced. The backup is made only if the old file decodes and
    // lists a stream, so saving an empty list twice leaves the first backup alone. The raw text is
    // copied, not a fresh encoding.
    StateRead cur = ReadStateFile(path);
    if (!cur.notExist && cur.data) {
      Result<StateFile> st = DecodeState(*cur.data);
      if (st && st->streams && !st->streams->empty()) {
        (void)replaceFile0600(path + ".bak", *cur.data);
      }
    }
  }

  std::string bytes;
  try {
    // The replace handler writes invalid UTF-8 in a string as U+FFFD; the default one would throw
    // and nothing would be saved.
    bytes = j.dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception&) {
    return;
  }

  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (Result<void> r = mkdirAll(dir); !r) {
    Warnf("no se pudo crear el directorio de estado: {}", r.error());
    return;
  }
  if (Result<void> r = replaceFile0600(path, bytes); !r) {
    Warnf("no se pudo guardar el estado: {}", r.error());
  }
}

Result<void> CheckStatePath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Ok();  // absent: created on the first change
  // stat does not open the file, so a FIFO cannot block this check.
  if (!S_ISREG(st.st_mode)) return Errorf("-state {}: no es un archivo regular", path);
  return Ok();
}

}  // namespace sw::monitor
