// velmorin-without-io-uring PROGRAM [ARGUMENT...]
//
// Runs PROGRAM the way a container with a strict seccomp profile runs it:
// io_uring_setup fails with EPERM, every other system call is allowed. The
// filter is inherited across exec, so PROGRAM and whatever it starts see no
// io_uring. The end-to-end tests start the server through it to reach its
// epoll back end exactly as such a container does.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "this launcher knows the system call numbers of x86-64 and AArch64 only"
#endif

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: velmorin-without-io-uring PROGRAM [ARGUMENT...]\n"
               "Runs PROGRAM with io_uring_setup failing with EPERM, as under a\n"
               "container's seccomp profile.\n");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    Usage(stderr);
    return 2;
  }
  if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
    Usage(stdout);
    return 0;
  }
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      // A call of another architecture's numbering is let through untouched.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{};
  program.len = static_cast<unsigned short>(sizeof filter / sizeof filter[0]);
  program.filter = filter;
  // Needed to install a filter without privileges; it also keeps PROGRAM
  // from gaining any.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
    std::fprintf(stderr, "velmorin-without-io-uring: no_new_privs: %s\n", std::strerror(errno));
    return 1;
  }
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::fprintf(stderr, "velmorin-without-io-uring: seccomp: %s\n", std::strerror(errno));
    return 1;
  }
  ::execvp(argv[1], argv + 1);
  std::fprintf(stderr, "velmorin-without-io-uring: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
