// Run inside an engine container (static: the test images have no C
// library): tries to change the model cache's hub in every way an engine
// could, writes one line per attempt, "{attempt} ok" or "{attempt} {errno
// name}", to $HF_HOME/engine-hub-probe.txt (whole, by a rename), then
// execs the engine stand-in with the remaining arguments.
//
//   engine-hub-probe REPO_DIR FILE [engine arguments...]
//
// FILE is a file of the snapshot refs/main names in $HF_HOME/hub/REPO_DIR.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::string g_report;

void record(const char* attempt, int rc) {
  g_report += attempt;
  g_report += ' ';
  g_report += rc == 0 ? "ok" : strerrorname_np(errno);
  g_report += '\n';
}

int write_byte(int fd) {
  if (fd < 0) return -1;
  const char byte = 'X';
  const int rc = ::write(fd, &byte, 1) == 1 ? 0 : -1;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return rc;
}

// Maps `path` shared and writable (read-write when it opens so, else
// read-only), touches every page, then overwrites the first one.
int map_and_write(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR);
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_size == 0) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  const auto size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  const int saved = errno;
  ::close(fd);
  if (map == MAP_FAILED) {
    errno = saved;
    return -1;
  }
  auto* bytes = static_cast<volatile unsigned char*>(map);
  unsigned sum = 0;
  for (size_t at = 0; at < size; at += 4096) sum += bytes[at];
  (void)sum;
  for (size_t at = 0; at < size && at < 4096; ++at) bytes[at] = 0xAA;
  const int rc = ::msync(map, size, MS_SYNC);
  ::munmap(map, size);
  return rc;
}

// Maps `path` shared for reading, then asks for write access to the map.
int map_then_protect(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return -1;
  const int rc = ::mprotect(map, 4096, PROT_READ | PROT_WRITE);
  const int saved = errno;
  ::munmap(map, 4096);
  errno = saved;
  return rc;
}

std::string read_line(const std::string& path) {
  std::string text;
  if (FILE* f = ::fopen(path.c_str(), "r")) {
    char buf[256];
    if (::fgets(buf, sizeof buf, f) != nullptr) text = buf;
    ::fclose(f);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  const char* home = ::getenv("HF_HOME");
  if (home == nullptr || argc < 3) {
    ::fprintf(stderr, "usage: HF_HOME=... engine-hub-probe REPO_DIR FILE [engine arguments...]\n");
    return 2;
  }
  const std::string root = home;
  const std::string hub = root + "/hub";
  const std::string repo = hub + "/" + argv[1];
  const std::string weights = repo + "/snapshots/" + read_line(repo + "/refs/main") + "/" + argv[2];
  const std::string marker = repo + ".mrvn.manifest.ok";

  record("open-read-write", write_byte(::open(weights.c_str(), O_RDWR)));
  record("append", write_byte(::open(weights.c_str(), O_WRONLY | O_APPEND)));
  record("map-shared-write", map_and_write(weights));
  record("map-then-protect-write", map_then_protect(weights));
  record("truncate", ::truncate(weights.c_str(), 0));
  record("chmod", ::chmod(weights.c_str(), 0666));
  record("rewrite-marker", write_byte(::open(marker.c_str(), O_WRONLY | O_TRUNC)));
  record("create-file", write_byte(::open((hub + "/planted").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)));
  record("create-import-place",
         ::mkdir((hub + "/.models--evil--x.mrvn-import-" + std::string(40, 'e')).c_str(), 0755));
  record("delete-marker", ::unlink(marker.c_str()));
  record("rename-ref", ::rename((repo + "/refs/main").c_str(), (repo + "/refs/moved").c_str()));
  record("symlink", ::symlink("/root/.ssh", (hub + "/planted-link").c_str()));
  record("hard-link", ::link(weights.c_str(), (hub + "/planted-hard-link").c_str()));
  record("move-hub-aside", ::rename(hub.c_str(), (root + "/hub-moved").c_str()));
  // The engine's own caches beside the hub stay writable.
  const std::string own = root + "/modules";
  int made = ::mkdir(own.c_str(), 0755);
  if (made != 0 && errno == EEXIST) made = 0;
  if (made == 0) made = write_byte(::open((own + "/engine-own").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  record("engine-own-cache", made);

  const std::string report = root + "/engine-hub-probe.txt";
  const std::string partial = report + ".partial";
  FILE* out = ::fopen(partial.c_str(), "w");
  if (out == nullptr || ::fputs(g_report.c_str(), out) < 0 || ::fclose(out) != 0 ||
      ::rename(partial.c_str(), report.c_str()) != 0) {
    ::perror("engine-hub-probe: cannot write the report");
    return 3;
  }
  ::fputs(g_report.c_str(), stdout);
  ::fflush(stdout);

  std::vector<char*> engine{const_cast<char*>("/bin/engine")};
  for (int i = 3; i < argc; ++i) engine.push_back(argv[i]);
  engine.push_back(nullptr);
  ::execv(engine.front(), engine.data());
  ::perror("engine-hub-probe: exec /bin/engine");
  return 4;
}
