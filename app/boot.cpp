#include "app/boot.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "app/board.h"
#include "app/gpio_thread.h"
#include "app/signals.h"
#include "capture/burnin.h"
#include "capture/capture_env.h"
#include "core/board_identity.h"
#include "core/codec_lock.h"
#include "core/fail_points.h"
#include "core/firmware_version.h"
#include "core/flash.h"
#include "core/framecopy.h"
#include "core/gpio.h"
#include "core/log.h"
#include "core/param_store.h"
#include "core/process.h"
#include "core/quit.h"
#include "core/serial_shared.h"
#include "core/soc.h"
#include "core/stream.h"
#include "core/threads.h"
#include "core/util.h"
#include "core/worker.h"
#include "display/display_wakeup.h"
#include "platform/shell.h"
#include "platform/thread_priority.h"
#include "record/filesys.h"
#include "record/firmware.h"
#include "record/storage_loop.h"
#include "remote/cmd_service.h"
#include "remote/cmd_status.h"

std::atomic<time_t> firmware_time{0};
std::atomic<int> soundThreadCrashes{0};

namespace {

constexpr const char* kEngineName = "encode";
constexpr int kWorkerTasks = 48;

// main's own state during start-up and shutdown.
// What a thread starts with: it names itself before its start routine runs.
struct ThreadStart {
  void* (*fn)(void*);
  void* env;
  const char* name;
  int n;  // the thread's priority below the highest
};

struct BootState {
  pthread_attr_t attr;
  bool attr_ok = false;
  ThreadScheduling scheduling = ThreadScheduling::kNormal;
  bool rt = false;  // real-time priorities
  Rendezvous_Handle init = nullptr;
  Rendezvous_Handle cleanup = nullptr;
  Fifo_Handle capture[4] = {};  // A, B, C, D
  Cpu_Handle cpu = nullptr;
  Worker* worker = nullptr;
  pthread_t threads[kBootEnvThreads] = {};
  ThreadStart starts[kBootEnvThreads] = {};
  int created = 0;  // environment threads started
  int step = 0;     // the number of the step that runs, for failure messages
  int status = 0;   // the exit status
  void (*board_held)() = nullptr;  // dvr_main's caller, told when this instance holds the board
};
BootState g_boot;

enum { kFifoA, kFifoB, kFifoC, kFifoD };

void boot_fail(const char* what) {
  log_error("%s %d: %s\n", "main", g_boot.step, what);
  board.startup_failed.store(1);
}

Fifo_Handle fifo_new(const char* carries) {
  if (fail_point(FailPoint::fifo, carries))
    return nullptr;
  return Fifo_create(&Fifo_Attrs_DEFAULT);
}

// Creates count FIFOs in order into out; false (logged as what) when one fails.
// carries names them for failure injection (kFailPointFifos).
bool fifos_new(Fifo_Handle* out, int count, const char* carries, const char* what) {
  for (int i = 0; i < count; i++) {
    out[i] = fifo_new(carries);
    if (!out[i]) {
      boot_fail(what);
      return false;
    }
  }
  return true;
}

// The thread attribute's priority: the FIFO maximum minus n, only with real-time priorities.
bool set_priority(int n) {
  g_boot.step++;
  if (!g_boot.rt)
    return true;
  sched_param sp{};
  sp.sched_priority = sched_get_priority_max(SCHED_FIFO) - n;
  if (fail_point(FailPoint::priority) || pthread_attr_setschedparam(&g_boot.attr, &sp) != 0) {
    boot_fail("Failed to set scheduler parameters");
    return false;
  }
  return true;
}

// Without real-time priorities a raised process keeps its threads' order
// in their nice values: n steps below the highest priority is n / 3 nice
// levels above the process's (the encoders at -20, the user interface at -15).
constexpr int kRaisedNice = -20;
int raised_nice(int n) { return kRaisedNice + n / 3; }

// A thread's first step: it takes its name, so that whatever its start
// routine does first (a log line, a codec call) is already done under it,
// and its place in a raised process.
void* named_thread(void* arg) {
  const auto* start = static_cast<const ThreadStart*>(arg);
  pthread_setname_np(pthread_self(), start->name);
  if (g_boot.scheduling == ThreadScheduling::kRaised)
    setpriority(PRIO_PROCESS, id_t(gettid()), raised_nice(start->n));
  return start->fn(start->env);
}

bool start_thread(int n, void* (*fn)(void*), void* env, const char* name, BoardThread slot, const char* what) {
  if (!set_priority(n))
    return false;
  g_boot.step++;
  ThreadStart& start = g_boot.starts[g_boot.created];
  start = {fn, env, name, n};
  pthread_t t{};
  int err = fail_point(FailPoint::thread, name) ? EAGAIN : pthread_create(&t, &g_boot.attr, named_thread, &start);
  if (err != 0) {
    boot_fail(what);
    return false;
  }
  board_thread_set(slot, t, name);
  g_boot.threads[g_boot.created++] = t;
  return true;
}

bool thread_attrs_init() {
  g_boot.step++;
  if (fail_point(FailPoint::thread_attrs) || pthread_attr_init(&g_boot.attr) != 0) {
    boot_fail("Failed to initialize thread attrs");
    return false;
  }
  g_boot.attr_ok = true;
  if (!g_boot.rt)
    return true;
  g_boot.step++;
  if (pthread_attr_setinheritsched(&g_boot.attr, PTHREAD_EXPLICIT_SCHED) != 0) {
    boot_fail("Failed to set schedule inheritance attribute");
    return false;
  }
  g_boot.step++;
  if (pthread_attr_setschedpolicy(&g_boot.attr, SCHED_FIFO) != 0) {
    boot_fail("Failed to set FIFO scheduling policy");
    return false;
  }
  return true;
}

void fill_audio_records(ParamBlock* params) {
  static const char* const kNames[4] = {"audioA", "audioB", "audioC", "audioD"};
  static const int32_t kKinds[3] = {1, 1, 3};
  static const int32_t kFlags[3] = {1, 1, 0};
  PlaybackEnv& pb = board_envs.playbackEnv;
  pb.passthru.store(0x7F7F);
  for (int i = 0; i < 4; i++) {
    AudioEnv& a = board_envs.audio[i];
    a.name = kNames[i];
    a.hRendezvousInit = g_boot.init;
    a.hRendezvousCleanup = g_boot.cleanup;
    a.control.flags.store(kStreamStopped);
    a.zero = 0;
    a.channels = 2;
    a.engineName = kEngineName;
    a.params = params;
    if (i < 3) {
      a.kind = kKinds[i];
      a.rate_word = 192000;
      a.sampleRate = 48000;
      a.flags = kFlags[i];
      a.index = i;
    } else {
      // The playback FIFOs do not exist yet: their slots are copied as empty.
      a.hFifo[0] = pb.hFifo1;
      a.hFifo[1] = pb.hFifo2;
      a.kind = 3;
      a.rate_word = 48000;
    }
  }
}

bool fill_audio_fifos() {
  for (int i = 0; i < 3; i++)
    if (!fifos_new(board_envs.audio[i].hFifo, 4, "audio", "Failed to open audio fifo"))
      return false;
  return fifos_new(board_envs.audio[3].hFifo + 2, 2, "audio", "Failed to open audio fifo");
}

// Every thread environment meets both rendezvous, the worker excepted.
template <class Env>
void meet_rendezvous(Env& env) {
  env.hRendezvousInit = g_boot.init;
  env.hRendezvousCleanup = g_boot.cleanup;
}

// The thread attributes, both rendezvous and the capture FIFOs.
bool create_rendezvous() {
  if (!thread_attrs_init())
    return false;
  g_boot.step++;
  g_boot.init = fail_point(FailPoint::rendezvous) ? nullptr : Rendezvous_create(kBootRendezvousParties, &Rendezvous_Attrs_DEFAULT);
  g_boot.cleanup = Rendezvous_create(kBootRendezvousParties, &Rendezvous_Attrs_DEFAULT);
  if (!g_boot.init || !g_boot.cleanup) {
    boot_fail("Failed to create rendezvous");
    return false;
  }
  board_thread_set(kThreadMain, pthread_self(), "main");
  g_boot.step++;
  return fifos_new(g_boot.capture, 4, "capture", "Failed to open capture fifos");
}

// Thread 1: the worker, which meets neither rendezvous.
bool start_worker() {
  if (!set_priority(10))
    return false;
  g_boot.step++;
  g_boot.worker = fail_point(FailPoint::thread, "worker") ? nullptr : Worker_create(kWorkerTasks, &g_boot.attr);
  if (!g_boot.worker) {
    boot_fail("Failed to create worker thread");
    return false;
  }
  return true;
}

// Thread 2: capture. The display FIFOs are made before it starts, so it never sees them change.
bool start_capture(ParamBlock* params) {
  CaptureEnv& ce = board_envs.captureEnv;
  DisplayEnv& de = board_envs.displayEnv;
  VideoEnv* ve = board_envs.videoEnv;
  ce.name = "capture_hd";
  meet_rendezvous(ce);
  ce.videoA = &ve[0];
  ce.hFifoC = g_boot.capture[kFifoC];
  ce.hFifoA = g_boot.capture[kFifoA];
  ce.videoB = &ve[1];
  ce.hFifoD = g_boot.capture[kFifoD];
  ce.hFifoB = g_boot.capture[kFifoB];
  ce.display = &de;
  ce.worker = g_boot.worker;
  ce.params = params;
  g_boot.step++;
  if (!fifos_new(de.hFifo, 4, "display", "Failed to open display fifos"))
    return false;
  ce.hDisplayFifo2 = de.hFifo[1];
  ce.hDisplayFifo1 = de.hFifo[0];
  return start_thread(3, captureThrFxn, &ce, "capture_hd", kThreadCapture, "Failed to create capture thread");
}

// Threads 3 and 4: the encoder channels.
bool start_encoders(ParamBlock* params) {
  static const char* const kVideoNames[2] = {"videoA", "videoB"};
  for (int ch = 0; ch < 2; ch++) {
    VideoEnv& v = board_envs.videoEnv[ch];
    v.name = kVideoNames[ch];
    v.params = params;
    v.channel = ch;
    meet_rendezvous(v);
    v.hInFifo = g_boot.capture[ch == 0 ? kFifoA : kFifoB];
    v.hSecondFifo = g_boot.capture[ch == 0 ? kFifoC : kFifoD];
    v.engineName = kEngineName;
    v.pause.store(0);
    if (!start_thread(1, videoThrFxn, &v, v.name, ch == 0 ? kThreadVideoA : kThreadVideoB,
                      ch == 0 ? "Failed to create video thread" : "Failed to create image thread"))
      return false;
  }
  return true;
}

// Thread 5: display.
bool start_display(ParamBlock* params) {
  DisplayEnv& de = board_envs.displayEnv;
  de.name = "display_hd";
  meet_rendezvous(de);
  de.mode.store(kDisplayPassthru);
  de.params = params;
  de.colorSpace = 2;
  de.playback = &board_envs.playbackEnv;
  return start_thread(6, displayThrFxn, &de, "display_hd", kThreadDisplay, "Failed to create display thread");
}

// Thread 6: overlay, with its two FIFOs.
bool start_overlay(ParamBlock* params) {
  OverlayEnv& oe = board_envs.overlayEnv;
  Fifo_Handle ofifo[2] = {};
  g_boot.step++;
  if (!fifos_new(ofifo, 2, "overlay", "Failed to open overlay fifos"))
    return false;
  oe.name = "overlay";
  oe.params = params;
  meet_rendezvous(oe);
  oe.hFifo1 = ofifo[0];
  oe.hFifo2 = ofifo[1];
  oe.display = &board_envs.displayEnv;
  return start_thread(15, overlayThrFxn, &oe, "overlay", kThreadOverlay, "Failed to create overlay thread");
}

// The audio records and their FIFOs (no thread of their own).
bool prepare_audio(ParamBlock* params) {
  if (!set_priority(9))
    return false;
  g_boot.step++;
  fill_audio_records(params);
  return fill_audio_fifos();
}

// Thread 7: sound capture.
bool start_sound_capture(ParamBlock* params) {
  SoundEnv& se = board_envs.soundEnv;
  se.name = "sound";
  se.params = params;
  meet_rendezvous(se);
  se.engineName = kEngineName;
  se.sampleRate = 48000;
  se.channels = 2;
  for (int i = 0; i < 3; i++)
    se.audio[i] = &board_envs.audio[i];
  se.result.store(1);
  se.passthru = 1;
  return start_thread(8, soundCaptureThrFxn, &se, "sound", kThreadSound, "Failed to create sound thread");
}

// Thread 8: audio output, after its two FIFOs (shared with the sound
// capture) and the pause gate.
bool start_audio_output(ParamBlock* params) {
  PlaybackEnv& pb = board_envs.playbackEnv;
  SoundEnv& se = board_envs.soundEnv;
  Fifo_Handle pfifo[2] = {};
  g_boot.step++;
  if (!fifos_new(pfifo, 2, "playback", "Failed to open sound playback fifos"))
    return false;
  pb.hFifo1 = pfifo[0];
  pb.hFifo2 = pfifo[1];
  se.hPlaybackFifo2.store(pfifo[1]);
  se.hPlaybackFifo1.store(pfifo[0]);
  g_boot.step++;
  pb.hPause = fail_point(FailPoint::pause) ? nullptr : Pause_create(&Pause_Attrs_DEFAULT);
  if (!pb.hPause) {
    boot_fail("Failed to create pause object");
    return false;
  }
  pb.name = "playback";
  pb.params = params;
  meet_rendezvous(pb);
  pb.engineName = kEngineName;
  pb.sampleRate = 48000;
  return start_thread(8, soundPlaybackThrFxn, &pb, "playback", kThreadPlayback,
                      "Failed to create sound playback thread");
}

// Thread 9: gpio, with its FIFO.
bool start_gpio(ParamBlock* params) {
  GpioEnv& ge = board_envs.gpioEnv;
  g_boot.step++;
  if (!fifos_new(&ge.hFifo, 1, "gpio", "Failed to open gpio fifo"))
    return false;
  ge.name = "gpio";
  ge.params = params;
  meet_rendezvous(ge);
  ge.result.store(0);
  return start_thread(4, gpioThrFxn, &ge, "gpio", kThreadGpio, "Failed to create gpio thread");
}

// Thread 10: the file playback reader.
bool start_file_reader(ParamBlock* params) {
  OutputEnv& out = board_envs.outputEnv;
  out.name = "output_hd";
  out.params = params;
  meet_rendezvous(out);
  out.hPause = board_envs.playbackEnv.hPause;
  out.engineName = kEngineName;
  out.word = 1;
  out.playback = &board_envs.playbackEnv;
  out.display = &board_envs.displayEnv;
  return start_thread(14, playback_file, &out, "output_hd", kThreadOutput, "Failed to create output thread");
}

// Threads 11 and 12: record and snapshot.
bool start_recorders(ParamBlock* params) {
  RecordEnv* rec[2] = {&board_envs.recordEnv, &board_envs.snapshotEnv};
  static const char* const kRecNames[2] = {"record", "snapshot"};
  for (int i = 0; i < 2; i++) {
    rec[i]->name = kRecNames[i];
    rec[i]->params = params;
    meet_rendezvous(*rec[i]);
    rec[i]->streamId = i == 0 ? RECORD_STREAM : SNAPSHOT_STREAM;
    if (!start_thread(i == 0 ? 10 : 11, recordThrFxn, rec[i], kRecNames[i], i == 0 ? kThreadRecord : kThreadSnapshot,
                      "Failed to create record thread"))
      return false;
  }
  return true;
}

// Thread 13: serial.
bool start_serial(ParamBlock* params) {
  SerialEnv& ser = board_envs.serialEnv;
  ser.name = "serial";
  meet_rendezvous(ser);
  ser.params = params;
  return start_thread(2, serialThrFxn, &ser, "serial", kThreadSerial, "Failed to create serial thread");
}

// Attributes, rendezvous, FIFOs and the threads in their start order, each
// step filling its thread's environment first. false on a failure (logged).
bool create_threads(ParamBlock* params) {
  return create_rendezvous() && start_worker() && start_capture(params) && start_encoders(params) &&
         start_display(params) && start_overlay(params) && prepare_audio(params) && start_sound_capture(params) &&
         start_audio_output(params) && start_gpio(params) && start_file_reader(params) && start_recorders(params) &&
         start_serial(params);
}

// The start-up's steps (dvr_main). Each answers whether start-up goes on;
// a step that fails has logged why under its number (boot_fail).

// Only one instance on this board: the others are stopped first.
bool hold_the_board(ParamBlock*) {
  if (stop_other_instances() == 0 && g_boot.board_held)
    g_boot.board_held();
  return true;
}

bool init_the_board(ParamBlock*) {
  board_init();
  return true;
}

// Flash, identity, firmware time and the SoC's registers.
bool read_the_board(ParamBlock*) {
  mtd_open();
  identity_read(&board.identity);
  firmware_time.store(firmware_image_time());
  map_soc_registers();
  return true;
}

// The names of the video sub-devices; the exit status says which board this is.
bool probe_subdevices(ParamBlock*) {
  char name[80];
  read_first_line("/sys/class/video4linux/v4l-subdev0/name", name, sizeof name);
  log_printf("v4l-subdev0 is %s\n", name);
  if (std::strcmp(name, "DAVINCI CCDC") == 0) {
    char path[64], other[80];
    for (int i = 1; i <= 6; i++) {
      std::snprintf(path, sizeof path, "/sys/class/video4linux/v4l-subdev%d/name", i);
      read_first_line(path, other, sizeof other);
      log_printf("v4l-subdev%d is %s\n", i, other);
    }
    for (int i = 0; i <= 7; i++) {
      std::snprintf(path, sizeof path, "/sys/class/video4linux/video%d/name", i);
      read_first_line(path, other, sizeof other);
      log_printf("video%d is %s\n", i, other);
    }
    g_boot.status = -1;
    return true;
  }
  g_boot.status = 0;
  if (std::strcmp(name, "tp2825 1-0044") == 0) {
    log_printf("AHD enabled\n");
    ahd_enabled.store(1);
    model_brd.store(7206);
  }
  return true;
}

// The keys and lamps, the settings and the on-screen display.
bool load_settings(ParamBlock* params) {
  gpio_open();
  init_param(params);
  osdInit(params);
  return true;
}

// A login console on the serial port for development boards. A login is
// always required: no password-free shell is offered.
bool start_console(ParamBlock* params) {
  if (g_boot.status != -1 && !params->developer_mode)
    return true;
  if (find_process("getty", 0) < 0)
    spawn_daemon("/sbin/getty", "115200", "/dev/ttyS0", static_cast<const char*>(nullptr));
  else
    log_printf("getty already started\n");
  return true;
}

bool log_banner(ParamBlock*) {
  log_printf("\n\n%s, Serial #%u, Firmware %d build %d, safe_boot=%d\n\n", gpio_model_text(),
             static_cast<unsigned>(board_serial_number.load()), kFirmwareModel, kFirmwareBuild, gpio_safe_boot());
  return true;
}

// A board that raises the program's priority: its threads from nice -20,
// and its scheduling group on the host with them. Said once in the log,
// whatever it got.
void raise_priority() {
  if (g_boot.scheduling == ThreadScheduling::kNormal)
    return;
  if (platform_process_nice(kRaisedNice) != 0) {
    log_printf("priority: cannot raise the program's threads to nice %d (%s): they run at normal priority; that "
               "needs root or the capability to raise priority (CAP_SYS_NICE)\n",
               kRaisedNice, std::strerror(errno));
    return;
  }
  platform_group_nice(kRaisedNice);
}

// The process's priority, the codec engine, the DMA layer, the CPU load
// meter and the frame copier.
bool open_engines(ParamBlock*) {
  raise_priority();
  CERuntime_init();
  Dmai_init();
  g_boot.cpu = Cpu_create(&Cpu_Attrs_DEFAULT);
  board.cpuLoad.store(g_boot.cpu);
  Framecopy2_open();
  return true;
}

bool install_signal_handlers(ParamBlock*) {
  if (signals_start() == 0)
    return true;
  boot_fail("Failed to install signal handlers");
  return false;
}

// The command server answers the threads' links from their start.
bool start_threads(ParamBlock* params) {
  cmd_service_start();
  return create_threads(params);
}

// The running recorder: commands, storage, and main waits for the quit code.
bool serve_until_quit(ParamBlock* params) {
  cmd_init(params);
  // The display thread reads it already (display_setters.cpp).
  param_store<uint8_t>(params->display_mode, 0);
  timestamp_now();
  log_printf("%s: rendezvous %d\n", "main", kBootRendezvousParties);
  filesys_mmc_dvr(g_boot.init, params);
  if (timestamp_check())
    log_printf("WARNING: timestamp counter check failed!\n");
  if (quit_code_get() == kQuitRunning)
    quit_code_wait();
  return true;
}

// A step's number is where its failure messages count from ("main 9: ...");
// the thread starts count on from 10, one number per attribute and thread.
struct BootStep {
  int number;
  bool (*run)(ParamBlock* params);
};

constexpr BootStep kBootSteps[] = {
    {1, hold_the_board},
    {2, init_the_board},
    {3, read_the_board},
    {4, probe_subdevices},
    {5, load_settings},
    {6, start_console},
    {7, log_banner},
    {8, open_engines},
    {9, install_signal_handlers},
    {10, start_threads},
    {12, serve_until_quit},
};

// false when a step failed: the steps after it do not run.
bool run_boot_steps(ParamBlock* params) {
  for (const BootStep& step : kBootSteps) {
    g_boot.step = step.number;
    if (!step.run(params))
      return false;
  }
  return true;
}

// Every thread returns right after its cleanup meeting.
void join_threads() {
  for (int i = 0; i < g_boot.created; i++)
    pthread_join(g_boot.threads[i], nullptr);
  g_boot.created = 0;
}

void shutdown_sequence() {
  cmd_shutdown();
  stream_stop_all();
  displayWakeup();
  if (g_boot.init)
    Rendezvous_force(g_boot.init);
  // A paused audio output waits in Pause_test: let it see the quit code.
  if (board_envs.playbackEnv.hPause)
    Pause_off(board_envs.playbackEnv.hPause);
  Fifo_Handle flush[5] = {board_envs.overlayEnv.hFifo1, g_boot.capture[kFifoA], g_boot.capture[kFifoC],
                          g_boot.capture[kFifoB], g_boot.capture[kFifoD]};
  for (Fifo_Handle f : flush)
    if (f)
      Fifo_flush(f);
  serial_global_quit();
  int parties = g_boot.created + 1;
  log_printf("Before main rendezvousCleanup (waiting for %d threads)\n", parties);
  if (g_boot.cleanup && parties < kBootRendezvousParties)
    Rendezvous_setCount(g_boot.cleanup, parties);
  myRendezvousCleanup(g_boot.cleanup, "main");
  log_printf("main cleanup rendezvous met (soundThreadCrashes=%d)\n", soundThreadCrashes.load());
  join_threads();
  firmware_join();
  // The overlay thread's link has said goodbye to the server by now.
  cmd_service_stop();
  cmd_cleanup();
  fileSysDone();
  if (g_boot.cpu) {
    Cpu_delete(g_boot.cpu);
    board.cpuLoad.store(nullptr);
    g_boot.cpu = nullptr;
  }
  osdDone();
  Worker_delete(g_boot.worker);
  g_boot.worker = nullptr;
  board_envs.captureEnv.worker = nullptr;
  {
    std::lock_guard<std::mutex> lock(codec_lock());
    CERuntime_exit();
  }
  exit_action();
}

}  // namespace

void exit_action() {
  system_printf("sync");
  int32_t code = quit_code_get();
  if (code == kQuitHalt) {
    system_printf("halt");
  } else if (code == kQuitReboot) {
    system_printf("touch /rebooting");
    system_printf("reboot");
  }
}

int dvr_main(void (*board_held)()) {
  g_boot = BootState{};
  g_boot.board_held = board_held;
  g_boot.scheduling = platform_thread_scheduling();
  g_boot.rt = g_boot.scheduling == ThreadScheduling::kRealTime;
  ParamBlock* params = &board.params;
  if (!run_boot_steps(params))
    quit_code_set(kQuitExit);
  shutdown_sequence();
  if (g_boot.attr_ok)
    pthread_attr_destroy(&g_boot.attr);
  g_boot.attr_ok = false;
  return g_boot.status;
}
