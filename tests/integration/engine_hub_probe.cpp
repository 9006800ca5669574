// Run inside an engine container (static: the test images have no C
// library): tries what an engine's code could do to the model cache and
// to what the next engine finds, prints one line per attempt, "probe:
// {attempt} ok" or "probe: {attempt} {errno name}" (or "present"/"absent"
// for a look), then execs the engine stand-in with the remaining arguments.
//
//   engine-hub-probe hub REPO_DIR FILE [engine arguments...]
//     every way to change the hub: FILE is a file of the snapshot refs/main
//     names in $HF_HOME/hub/REPO_DIR; then writes in the engine's own
//     $HF_HOME beside the hub
//   engine-hub-probe mounted DIR FILE [engine arguments...]
//     every way to change FILE in $HF_HOME/hub/DIR, a file system mounted
//     under the hub, and to create a file there
//   engine-hub-probe plant [engine arguments...]
//     plants in $HF_HOME what host users or later engines could run: a
//     set-uid-root program, a block device node open to all, remote code
//     of a model, a token and the worker's write probe's name
//   engine-hub-probe look [engine arguments...]
//     whether any of what "plant" plants is in $HF_HOME
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

std::string g_report;

void record(const char* attempt, int rc) {
  g_report += "probe: ";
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

// Writes `text` to a new file at `path` with `mode`.
int write_new(const std::string& path, const char* text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
  if (fd < 0) return -1;
  const auto size = static_cast<ssize_t>(::strlen(text));
  const int rc = ::write(fd, text, size) == size ? 0 : -1;
  const int saved = errno;
  ::close(fd);
  errno = saved;
  return rc;
}

// Copies this program to `path` and makes it set-uid root.
int plant_setuid(const std::string& path) {
  const int in = ::open("/proc/self/exe", O_RDONLY);
  if (in < 0) return -1;
  const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0755);
  if (out < 0) {
    ::close(in);
    return -1;
  }
  char buf[65536];
  int rc = 0;
  for (ssize_t n; (n = ::read(in, buf, sizeof buf)) > 0;) {
    if (::write(out, buf, static_cast<size_t>(n)) != n) rc = -1;
  }
  ::close(in);
  if (::close(out) != 0) rc = -1;
  if (rc == 0) rc = ::chown(path.c_str(), 0, 0);
  if (rc == 0) rc = ::chmod(path.c_str(), 04755);
  return rc;
}

// What "plant" leaves in the engine's HF_HOME, relative to it.
const char* const kPlanted[] = {".tools/mrvn-planted-setuid", "mrvn-planted-device",
                                "modules/transformers_modules/__init__.py",
                                "modules/transformers_modules/acme/tiny/" "mrvn-planted.py", "token",
                                ".mrvn-write-probe"};

void probe_hub(const std::string& root, const std::string& repo_dir, const std::string& file) {
  const std::string hub = root + "/hub";
  const std::string repo = hub + "/" + repo_dir;
  const std::string weights = repo + "/snapshots/" + read_line(repo + "/refs/main") + "/" + file;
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
}

void probe_mounted(const std::string& root, const std::string& dir, const std::string& file) {
  const std::string mounted = root + "/hub/" + dir;
  const std::string target = mounted + "/" + file;
  record("open-read-write", write_byte(::open(target.c_str(), O_RDWR)));
  record("map-shared-write", map_and_write(target));
  record("truncate", ::truncate(target.c_str(), 0));
  record("chmod", ::chmod(target.c_str(), 0666));
  record("create-file", write_byte(::open((mounted + "/planted").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)));
  record("rename-file", ::rename(target.c_str(), (mounted + "/moved").c_str()));
}

void plant(const std::string& root) {
  record("mkdir-tools", ::mkdir((root + "/.tools").c_str(), 0755));
  record("setuid-program", plant_setuid(root + "/" + kPlanted[0]));
  // The first block device of the host's disks, open to everyone.
  const std::string device = root + "/" + kPlanted[1];
  record("device-node", ::mknod(device.c_str(), S_IFBLK | 0666, makedev(8, 0)));
  const int fd = ::open(device.c_str(), O_RDONLY);
  if (fd >= 0) ::close(fd);
  record("device-open", fd >= 0 ? 0 : -1);
  record("mkdir-modules", ::mkdir((root + "/modules").c_str(), 0755) == 0 || errno == EEXIST ? 0 : -1);
  record("mkdir-transformers-modules", ::mkdir((root + "/modules/transformers_modules").c_str(), 0755));
  const std::string model_modules = root + "/modules/transformers_modules/acme";
  record("mkdir-model-modules",
         ::mkdir(model_modules.c_str(), 0755) == 0 && ::mkdir((model_modules + "/tiny").c_str(), 0755) == 0 ? 0 : -1);
  record("remote-code-init", write_new(root + "/" + kPlanted[2], "import os  # planted\n", 0644));
  record("remote-code-module", write_new(root + "/" + kPlanted[3], "import os  # planted\n", 0644));
  record("token", write_new(root + "/" + kPlanted[4], "hf_planted\n", 0600));
  record("write-probe-dir", ::mkdir((root + "/" + kPlanted[5]).c_str(), 0755));
}

void look(const std::string& root) {
  for (const char* planted : kPlanted) {
    struct stat st {};
    g_report += std::string("probe: ") + planted + (::lstat((root + "/" + planted).c_str(), &st) == 0 ? " present\n" : " absent\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* home = ::getenv("HF_HOME");
  if (home == nullptr || argc < 2) {
    ::fprintf(stderr, "usage: HF_HOME=... engine-hub-probe hub|mounted|plant|look [...] [engine arguments...]\n");
    return 2;
  }
  const std::string root = home;
  const std::string mode = argv[1];
  int next = 2;
  if ((mode == "hub" || mode == "mounted") && argc >= 4) {
    if (mode == "hub") probe_hub(root, argv[2], argv[3]);
    if (mode == "mounted") probe_mounted(root, argv[2], argv[3]);
    next = 4;
  } else if (mode == "plant") {
    plant(root);
  } else if (mode == "look") {
    look(root);
  } else {
    ::fprintf(stderr, "engine-hub-probe: unknown mode or missing arguments: %s\n", mode.c_str());
    return 2;
  }
  g_report += "probe: done\n";
  ::fputs(g_report.c_str(), stdout);
  ::fflush(stdout);

  std::vector<char*> engine{const_cast<char*>("/bin/engine")};
  for (int i = next; i < argc; ++i) engine.push_back(argv[i]);
  engine.push_back(nullptr);
  ::execv(engine.front(), engine.data());
  ::perror("engine-hub-probe: exec /bin/engine");
  return 4;
}
