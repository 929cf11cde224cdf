#include "app/signals.h"

#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>

#include "app/boot.h"
#include "core/gpio.h"
#include "core/log.h"
#include "core/quit.h"
#include "core/serial_shared.h"
#include "core/threads.h"
#include "platform/shell.h"

namespace {

struct SignalState {
  pthread_t thread{};
  bool running = false;
  int sfd = -1;    // signalfd of SIGINT, SIGTERM, SIGALRM
  int stop = -1;   // eventfd that ends the signal thread
  pthread_t guard{};
  bool guard_running = false;
  int guard_pipe[2] = {-1, -1};  // the fault handler's word to the guard
  // The write end as fault handlers on any thread see it: published after the
  // pipe exists (threads such as the board's control channel start earlier).
  std::atomic<int> guard_write{-1};
  std::atomic<int> first_sigint{1};
};
SignalState g_sig;

constexpr uint64_t kernel_bit(int sig) { return uint64_t(1) << (sig - 1); }

sigset_t quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGALRM);
  return set;
}

void on_quit_signal(int sig) {
  if (sig == SIGINT && g_sig.first_sigint.exchange(0) == 1) {
    // A second SIGINT ends the process at once: default action, and this
    // thread (the only one that does not block it) takes it.
    signal(SIGINT, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, SIGINT);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  }
  quit_code_set(kQuitExit);
  serial_event_stop();
  log_printf("global set quit\n");
}

void on_alarm() {
  log_printf("Alarm signal! filesys needs sync\n");
  system_printf("sync");
}

void* signal_thread(void*) {
  pthread_setname_np(pthread_self(), "signals");
  for (;;) {
    struct pollfd fds[2] = {{g_sig.sfd, POLLIN, 0}, {g_sig.stop, POLLIN, 0}};
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR)
        continue;
      log_printf("signal thread poll: %s\n", std::strerror(errno));
      return nullptr;
    }
    if (fds[1].revents)
      return nullptr;
    if (!(fds[0].revents & POLLIN))
      continue;
    signalfd_siginfo si;
    ssize_t r = read(g_sig.sfd, &si, sizeof si);
    if (r != static_cast<ssize_t>(sizeof si))
      continue;
    if (si.ssi_signo == SIGALRM)
      on_alarm();
    else
      on_quit_signal(static_cast<int>(si.ssi_signo));
  }
}

// Ends the process when a fault handler has not finished within its bound
// (a lock held by the faulting thread, a hanging exit action).
void* fault_guard(void*) {
  pthread_setname_np(pthread_self(), "faultguard");
  uint8_t word[2];
  for (;;) {
    ssize_t n = read(g_sig.guard_pipe[0], word, sizeof word);
    if (n == 2)
      break;
    if (n < 0 && errno == EINTR)
      continue;
    return nullptr;  // the pipe was closed: no fault
  }
  struct timespec ts{word[1], 0};
  while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
  }
  static const char msg[] = "fault handler did not finish: exit\n";
  ssize_t w = write(2, msg, sizeof msg - 1);
  (void)w;
  _exit(128 + word[0]);
}

// Async-signal-safe text building for the fault report.
struct Text {
  char buf[768];
  size_t len = 0;
  void add(const char* s) {
    while (*s && len + 1 < sizeof buf)
      buf[len++] = *s++;
    buf[len] = 0;
  }
  void hex(uint64_t v, int digits) {
    char tmp[17];
    for (int i = digits - 1; i >= 0; i--, v >>= 4)
      tmp[i] = "0123456789abcdef"[v & 15];
    tmp[digits] = 0;
    add(tmp);
  }
  void dec(long v) {
    char tmp[24];
    int i = 23;
    tmp[i] = 0;
    bool neg = v < 0;
    unsigned long u = neg ? 0 - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
      tmp[--i] = char('0' + u % 10);
      u /= 10;
    } while (u && i > 1);
    if (neg)
      tmp[--i] = '-';
    add(tmp + i);
  }
};

const char* fault_name(int sig) {
  switch (sig) {
  case SIGSEGV:
    return "Segmentation fault";
  case SIGBUS:
    return "Bus error";
  case SIGABRT:
    return "Aborted";
  case SIGFPE:
    return "Floating point exception";
  default:
    return "other\n";
  }
}

void fault_registers(Text& t, const ucontext_t* uc) {
#if defined(__x86_64__)
  const greg_t* g = uc->uc_mcontext.gregs;
  struct {
    const char* name;
    int reg;
  } const regs[] = {{"rax", REG_RAX}, {"rbx", REG_RBX}, {"rcx", REG_RCX}, {"rdx", REG_RDX}, {"rsi", REG_RSI},
                    {"rdi", REG_RDI}, {"rbp", REG_RBP}, {"rsp", REG_RSP}, {"r8", REG_R8},   {"r9", REG_R9},
                    {"r10", REG_R10}, {"r11", REG_R11}, {"r12", REG_R12}, {"r13", REG_R13}, {"r14", REG_R14},
                    {"r15", REG_R15}, {"rip", REG_RIP}, {"efl", REG_EFL}, {"cr2", REG_CR2}};
  t.add("trap_no=");
  t.hex(static_cast<uint64_t>(g[REG_TRAPNO]), 8);
  t.add(" err=");
  t.hex(static_cast<uint64_t>(g[REG_ERR]), 8);
  t.add(" oldmask=");
  t.hex(static_cast<uint64_t>(g[REG_OLDMASK]), 8);
  int col = 0;
  for (const auto& r : regs) {
    t.add(col % 4 == 0 ? "\n" : " ");
    t.add(r.name);
    t.add("=");
    t.hex(static_cast<uint64_t>(g[r.reg]), 16);
    col++;
  }
  t.add("\n");
#else
  t.add("(no register dump on this host)\n");
#endif
}

void fault_guard_arm(int sig, int seconds) {
  const int fd = g_sig.guard_write.load(std::memory_order_acquire);
  if (fd < 0)
    return;
  uint8_t word[2] = {static_cast<uint8_t>(sig), static_cast<uint8_t>(seconds)};
  ssize_t n = write(fd, word, sizeof word);
  (void)n;
}

void fault_signal(int sig, siginfo_t* si, void* uc) { fault_handler(sig, si, uc); }

}  // namespace

void fault_handler(int sig, void* siginfo, void* ucontext) {
  auto* si = static_cast<siginfo_t*>(siginfo);
  int32_t quit = quit_code_peek();
  bool exit_path = quit == kQuitReboot || quit == kQuitHalt;
  // Whatever happens below, the process ends within the bound.
  fault_guard_arm(sig, exit_path ? kFaultExitBoundS : kFaultWaitS + kFaultExitBoundS);
  if (sig == SIGBUS)
    gpio_write(kGpioLineSleepLed, 1);
  char last[80];
  last_error_try_get(last, sizeof last);
  log_plain("%s: %s thread (%s)\n", fault_name(sig), threadNameSelf(), last);
  Text t;
  if (ucontext)
    fault_registers(t, static_cast<const ucontext_t*>(ucontext));
  if (si) {
    t.add("si_addr=0x");
    t.hex(reinterpret_cast<uintptr_t>(si->si_addr), 16);
    t.add(" si_code=");
    t.hex(static_cast<uint32_t>(si->si_code), 8);
    t.add("\n\n\n\n");
  }
  // One log line each: a log line is cut at 254 characters.
  for (const char* p = t.buf; *p;) {
    const char* nl = std::strchr(p, '\n');
    int len = nl ? static_cast<int>(nl - p) : static_cast<int>(std::strlen(p));
    log_plain("%.*s\n", len, p);
    p += len + (nl ? 1 : 0);
  }
  void* frames[20];
  int n = backtrace(frames, 20);
  for (int i = 1; i < n; i++)
    log_plain("%d: %p\n", i, frames[i]);
  if (n > 1)
    backtrace_symbols_fd(frames + 1, n - 1, 2);
  if (exit_path) {
    exit_action();
    _exit(128 + sig);
  }
  if (quit == kQuitRunning) {
    struct timespec ts{kFaultWaitS, 0};
    while (clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, &ts) == EINTR) {
    }
  }
  abort();
}

DVR_BEFORE_ASAN void signals_block() {
  // The system call itself, on the kernel's 64-bit set: this may run while
  // the address sanitizer starts, when none of the C library's calls that it
  // wraps may be made yet.
  const uint64_t set = kernel_bit(SIGINT) | kernel_bit(SIGTERM) | kernel_bit(SIGALRM);
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, &set, nullptr, sizeof set);
}

int signals_start() {
  if (g_sig.running)
    return 0;
  // backtrace loads its unwinder on first use: do that now, not in a fault.
  void* warm[2];
  backtrace(warm, 2);
  sigset_t set = quit_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  g_sig.first_sigint.store(1);
  g_sig.sfd = signalfd(-1, &set, SFD_CLOEXEC);
  g_sig.stop = eventfd(0, EFD_CLOEXEC);
  if (g_sig.sfd < 0 || g_sig.stop < 0) {
    log_printf("signalfd: %s\n", std::strerror(errno));
    signals_stop();
    return -1;
  }
  if (pipe2(g_sig.guard_pipe, O_CLOEXEC) != 0) {
    log_printf("pipe: %s\n", std::strerror(errno));
    signals_stop();
    return -1;
  }
  g_sig.guard_write.store(g_sig.guard_pipe[1], std::memory_order_release);
  int err = pthread_create(&g_sig.guard, nullptr, fault_guard, nullptr);
  if (err != 0) {
    log_printf("fault guard: %s\n", std::strerror(err));
    signals_stop();
    return -1;
  }
  g_sig.guard_running = true;
  err = pthread_create(&g_sig.thread, nullptr, signal_thread, nullptr);
  if (err != 0) {
    log_printf("signal thread: %s\n", std::strerror(err));
    signals_stop();
    return -1;
  }
  g_sig.running = true;
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_sigaction = fault_signal;
  sa.sa_flags = SA_SIGINFO;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGFPE, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
  return 0;
}

void signals_stop() {
  if (g_sig.running) {
    uint64_t one = 1;
    ssize_t n = write(g_sig.stop, &one, sizeof one);
    (void)n;
    pthread_join(g_sig.thread, nullptr);
    g_sig.running = false;
  }
  if (g_sig.guard_running) {
    g_sig.guard_write.store(-1, std::memory_order_release);
    close(g_sig.guard_pipe[1]);  // the guard sees the end of its pipe and returns
    g_sig.guard_pipe[1] = -1;
    pthread_join(g_sig.guard, nullptr);
    g_sig.guard_running = false;
  }
  g_sig.guard_write.store(-1, std::memory_order_release);
  for (int* fd : {&g_sig.sfd, &g_sig.stop, &g_sig.guard_pipe[0], &g_sig.guard_pipe[1]}) {
    if (*fd >= 0)
      close(*fd);
    *fd = -1;
  }
}
