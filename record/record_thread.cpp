// The record thread: two instances, the recording (stream 13: H.264 with
// optional AAC into MP4 or MPEG-TS files from VIDEO_STREAM1) and the
// snapshot (stream 14: one JPEG file per start from VIDEO_STREAM2). Each
// waits for its stream to be started, picks the storage and today's next
// free file name, feeds one file per storage device from a reader of the
// encoder's stream and splits the recording by size or duration.
#include <fcntl.h>
#include <stdio_ext.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "capture/capture_mode.h"
#include "capture/video_resolution.h"
#include "core/log.h"
#include "core/param_block.h"
#include "core/quit.h"
#include "core/stream.h"
#include "core/stream_reader.h"
#include "core/threads.h"
#include "platform/clock.h"
#include "platform/fileio.h"
#include "platform/shell.h"
#include "record/filesys.h"
#include "record/param_read.h"
#include "record/record_env.h"
#include "record/record_file.h"
#include "record/record_name.h"
#include "record/record_thread.h"
#include "record/mux/mp4.h"
#include "remote/remote_files.h"

namespace {

constexpr int kFormatMp4 = 0;
constexpr int kFormatTs = 1;
constexpr int kDequeueWaitMs = 500;
constexpr uint64_t kFourGiB = uint64_t(1) << 32;
constexpr int kMsgNotPresent = 240;
constexpr int kMsgTooMany = 241;
constexpr int kMsgOpenFailed = 242;
constexpr int kMsgWriteError = 243;
constexpr int kMsgStopped = 387;
constexpr int kMsgUsbCannotRecord = 416;
constexpr int kVideoStdNtsc = 5;
constexpr int kVideoStdPal = 6;

// How a file ended, and so what comes next.
enum FileEnd {
  kEndStop,           // stop request, quit, an error: release the storage
  kEndSizeSplit,      // size limit, the writer's size error or EFBIG: next file
  kEndDurationSplit,  // duration limit: next file, storage kept read-write
  kEndGap,            // the source paused for more than a second: next file
};

struct RecordInstance {
  RecordEnv* env = nullptr;
  ParamBlock* params = nullptr;
  bool recording = false;  // stream 13 (else the snapshot, 14)
  int log_source = 1;
  StreamControl* control = nullptr;
  uint8_t* buffers[2] = {};
  StreamState st{};
  RecordFile files[2];
  bool writer_held[kStorageRows] = {};
  uint64_t size_limit = kFourGiB;
  uint64_t duration_limit = 0;  // ticks, 0 none
  int segment = 0;
  int frames = 0;  // frames that went into the current file
  int format = kFormatMp4;
  int stream_mode = StreamMode_H264_AAC_MP4;
  uint32_t duration_mode = 0;
  uint32_t segments = 1;
};

void set_status(RecordInstance& in, int message) {
  if (in.recording)
    record_status_set(message);
}

bool status_pending(const RecordInstance& in) { return in.recording && record_status_get() != 0; }

bool stop_pending(const RecordInstance& in) {
  return quit_code_get() != kQuitRunning || stream_stop_requested(in.control) || status_pending(in);
}

// Waits up to 100 ms for a start request of the instance's stream.
bool wait_for_start(RecordInstance& in) {
  StreamControl* c = in.control;
  {
    StreamLock lock(&c->mutex);
    if (!(c->flags.load() & kStreamStartRequested))
      cond_wait_ms(&c->cond, &c->mutex, 100);
  }
  if (!(c->flags.load() & kStreamStartRequested))
    return false;
  return stream_wait_for_start(c) == 1;
}

void read_limits(RecordInstance& in) {
  const ParamBlock* p = in.params;
  const uint8_t fmt = param_read_u8(p->recording_format);
  in.stream_mode = fmt == 1   ? StreamMode_H264_AAC_TS
                   : fmt == 2 ? StreamMode_H264_MP4
                   : fmt == 3 ? StreamMode_H264_TS
                              : StreamMode_H264_AAC_MP4;
  in.format = stream_mode_container(uint8_t(in.stream_mode)) == kContainerTs ? kFormatTs : kFormatMp4;
  in.duration_mode = param_read_u8(p->recording_duration_mode);
  const uint64_t d = param_read_u32(p->recording_duration);
  in.segments = param_read_u32(p->recording_segments);
  in.size_limit = kFourGiB;
  in.duration_limit = 0;
  switch (in.duration_mode) {
    case 1: in.duration_limit = d * 90000; break;
    case 2: in.duration_limit = d * 5400000; break;
    case 3: in.duration_limit = d * 324000000; break;
    case 4: in.size_limit = d * 1024; break;
    case 5: in.size_limit = d * 1048576; break;
    default: break;
  }
  // A size limit of 0 would make a file per frame: it means the 4 GiB limit.
  if (in.size_limit == 0)
    in.size_limit = kFourGiB;
  in.segment = 0;
}

// The row needed by the storage kind: -1 none mounted, or a mounted row (3 for "ask").
bool storage_present(int kind) {
  switch (kind) {
    case kStorageMmc: return filesys_is_mounted(kSourceSdCard);
    case kStorageExt: return filesys_is_mounted(kSourceExternal);
    case kStorageInt: return filesys_is_mounted(kSourceInternal);
    case kStorageBoth: return filesys_is_mounted(kSourceInternal) || filesys_is_mounted(kSourceExternal);
    default: return true;
  }
}

// The row of file position pos (0 first, 1 second) for a kind, or -1.
int position_row(int kind, int pos) {
  switch (kind) {
    case kStorageMmc: return pos == 0 ? 0 : -1;
    case kStorageInt: return pos == 0 ? 1 : -1;
    case kStorageExt: return pos == 1 ? 2 : -1;
    case kStorageBoth:
    case kStorageAsk: return pos == 0 ? 1 : 2;
    default: return -1;
  }
}

int open_count(const RecordInstance& in) {
  return (record_file_is_open(&in.files[0]) ? 1 : 0) + (record_file_is_open(&in.files[1]) ? 1 : 0);
}

uint32_t video_frame_duration(const ParamBlock* p) {
  const uint8_t std = param_read_u8(p->capture_standard);
  if (std == kVideoStdPal)
    return 3600;
  if (std == kVideoStdNtsc)
    return 3003;
  const int rate = captureGetInputSnapshot().frame_rate;
  return rate > 0 ? uint32_t(90000000u / uint32_t(rate)) : 3003;
}

// 1024 samples at the sound's rate, in 90 kHz ticks.
uint32_t audio_frame_duration(const ParamBlock* p) {
  const uint32_t rate = param_read_u32(p->audio_sample_rate);
  return rate ? 92160000u / rate : 1920;
}

// The MP4 writer of the reader: tracks, interleave, files, user data, limits.
void setup_mp4_stream(RecordInstance& in) {
  auto* m = static_cast<muxer*>(in.st.muxer);
  const ParamBlock* p = in.params;
  const uint32_t rate = param_read_u32(p->audio_sample_rate);
  const uint32_t auddur = audio_frame_duration(p);
  const uint32_t viddur = video_frame_duration(p);
  int width = param_read_u16(p->video[0].width);
  int height = param_read_u16(p->video[0].height);
  if (width == 0 || height == 0)
    getVideoResolution(0, &width, &height);
  log_printf("%s: source=%d %dx%d mode=%d %s mux=%p muxBuf=%p muxBuf->buf=%p viddur=%d auddur=%d capstd=%d\n",
             "setup_mp4_stream", in.log_source, width, height, in.stream_mode, stream_mode_name(uint8_t(in.stream_mode)),
             static_cast<void*>(m), static_cast<void*>(in.st.muxBuf),
             in.st.muxBuf ? static_cast<void*>(in.st.muxBuf->buf) : nullptr, int(viddur), int(auddur),
             int(param_read_u8(p->capture_standard)));
  const uint8_t video = stream_mode_video(uint8_t(in.stream_mode));
  const uint32_t entry = video == StreamMode_H264_ES    ? mp4_fourcc("avc1")
                         : video == StreamMode_MPEG4_ES ? mp4_fourcc("mp4v")
                         : in.stream_mode == 16         ? mp4_fourcc("mp2v")
                                                        : mp4_fourcc("jpeg");
  mp4_video_track_create(m, entry, 90000, viddur, 0, uint32_t(width), uint32_t(height),
                         param_read_u8(p->video[0].h264_profile), param_read_u8(p->video[0].h264_level));
  // Sound only when its stream exists: never a half-attached track.
  if (in.st.audioq && in.st.audio_kind == kAudioAac)
    mp4_audio_track_create(m, mp4_fourcc("mp4a"), 90000, auddur, 0, rate, param_read_u8(p->audio_channels));
  muxer_free_buf(&in.st);
  mp4_set_interleave(m, 45000);
  RecordFile& first = record_file_is_open(&in.files[0]) ? in.files[0] : in.files[1];
  mp4_set_file(m, first.file);
  const std::vector<uint8_t> user = metadata_recording_block();
  if (!user.empty())
    mp4_write_user_data(m, user.data(), uint32_t(user.size()));
  mp4_set_max_file_size(m, in.size_limit);
  if (open_count(in) == 2)
    mp4_set_mirror_file(m, in.files[1].file);
}

// A whole JPEG picture from an encoder: FF D8 ... FF D9, marked as a picture.
bool is_jpeg(const StreamBuffer* sb, const uint8_t* data, uint32_t n) {
  return (sb->flags & (kBufJpeg | kBufKeyFrame)) && n >= 4 && data[0] == 0xFF && data[1] == 0xD8 &&
         data[n - 2] == 0xFF && data[n - 1] == 0xD9;
}

// Ends the file: reader, writer and the open files; what each step prints.
void end_file(RecordInstance& in, int line) {
  record_publish_start(false, 0);
  log_printf("%s %d: recording done\n", in.env->name, line);
  if (in.st.losses != 0)
    log_printf("%s: %u entries lost by the reader\n", in.env->name, unsigned(in.st.losses));
  log_printf("detaching state\n");
  stream_state_detach(&in.st);
  for (int i = 0; i < 2; ++i) {
    RecordFile& f = in.files[i];
    if (!record_file_is_open(&f))
      continue;
    const bool err = ferror(f.file) || f.error;
    log_printf("fflush %d %s\n", i, err ? "ferror" : "");
    if (!err)
      fflush(f.file);
    log_printf("clearing O_DIRECT on %d\n", i);
    record_file_set_direct(&f, false);
  }
  log_printf("finish mux %d\n", in.log_source);
  muxer_detach(&in.st);
  for (int i = 0; i < 2; ++i) {
    RecordFile& f = in.files[i];
    if (!record_file_is_open(&f))
      continue;
    const bool err = ferror(f.file) || f.error;
    if (!err) {
      log_printf("fflush %d\n", i);
      log_printf("fsync %d\n", i);
    }
    log_printf("fclose %d\n", i);
    record_file_close(&f, !err);
    if (in.frames == 0) {
      // Nothing came (stopped at once, or not one frame fitted): no empty recording stays behind.
      log_printf("removing %s: no frame in it\n", f.path);
      pf_unlink(f.path);
    }
    filelist_set_dirty();
  }
  log_printf("record files closed\n");
  std::memset(&in.st, 0, sizeof in.st);
}

// Gives the storage back: sync, then each writer this instance holds.
void release(RecordInstance& in) {
  log_printf("doing sync\n");
  system_printf("sync");
  FilesysLock guard(__func__, __LINE__);
  for (int row = 0; row < kStorageRows; ++row) {
    if (!in.writer_held[row])
      continue;
    in.writer_held[row] = false;
    log_printf("filesys_remove_writer %d\n", row);
    filesys_remove_writer(filesys_slot_source(row));
  }
  int rw[kStorageRows];
  bool any = false;
  for (int row = 0; row < kStorageRows; ++row) {
    rw[row] = filesys_slot(row)->rw_state.load();
    any |= rw[row] != kRowReadOnly;
  }
  log_printf("rw %d %d %d\n", rw[0], rw[1], rw[2]);
  if (!any)
    log_printf("safe to remove\n");
}

// A stop: the status text (recording instance), the instance's own stream stopped.
FileEnd stop(RecordInstance& in, int message) {
  if (message)
    set_status(in, message);
  stream_set_state(in.control, 0);
  return kEndStop;
}

// Opens the files of this start (storage lock held). kEndDurationSplit
// stands for "opened"; anything else is how the start ended.
bool open_files(RecordInstance& in, const char* ext, FileEnd* end) {
  const int kind = filesys_get_storage_device();
  struct tm local{};
  const time_t now = clock_wall_time();
  localtime_r(&now, &local);
  if (!storage_present(kind)) {
    log_printf("error: can't start recording, no storage device: %s\n", storage_kind_name(kind));
    *end = stop(in, kMsgNotPresent);
    return false;
  }
  char prefix[16];
  recording_date_prefix(prefix, local);
  char name[160];
  if (get_unused_filename(name, sizeof name, prefix, ext) < 0) {
    log_printf("error: can't start recording, daily limit reached\n");
    *end = stop(in, kMsgTooMany);
    return false;
  }
  char subdir[40];
  filesys_get_subdir_locked(subdir, sizeof subdir);
  for (int pos = 0; pos < 2; ++pos) {
    const int row = position_row(kind, pos);
    if (row < 0)
      continue;
    if (row == 0 && filesys_card_reader()) {
      log_printf("error: can't start recording, MMC connected over USB\n");
      *end = stop(in, kRecordStatusUsb);
      return false;
    }
    const char* point = filesys_slot(row)->mount_point.load();
    if (!point)
      continue;
    std::memcpy(name, point, 10);  // every mount point has 10 characters
    record_name_publish(name);
    if (!in.writer_held[row]) {
      in.writer_held[row] = true;
      filesys_add_writer(filesys_slot_source(row));
    }
    char dir[80];
    std::snprintf(dir, sizeof dir, "%s/%s", point, subdir);
    struct stat st{};
    if (pf_stat(dir, &st) != 0) {
      log_printf("creating %s\n", dir);
      pf_mkdir(dir, 0755);
    }
    RecordFile& f = in.files[pos];
    if (record_file_open(&f, name, in.buffers[pos]) != 0) {
      log_printf("error: file open failed: %s: %s\n", name, std::strerror(errno));
      *end = stop(in, kMsgOpenFailed);
      return false;
    }
    record_file_set_direct(&f, true);
    f.bytes = 0;
    log_printf("recording to %s, format=%d sizelimit=%llu\n", name, in.format,
               static_cast<unsigned long long>(in.size_limit));
  }
  if (open_count(in) == 0) {
    log_printf("error: file open failed: %s: %s\n", name, "no storage to open it on");
    *end = stop(in, kMsgOpenFailed);
    return false;
  }
  return true;
}

// Attaches the reader (storage lock held). false when the stream is missing.
bool attach_reader(RecordInstance& in) {
  std::memset(&in.st, 0, sizeof in.st);
  if (!in.recording)
    return stream_state_attach(VIDEO_STREAM2, StreamMode_JPEG, &in.st) == 0;
  // An MP4 sample's duration is the time since the sample before it: the
  // first one counts one frame (or sound frame) from before the start, else
  // it would get 0 and the first two pictures would share one time.
  in.st.video_offset = video_frame_duration(in.params);
  in.st.audio_offset = audio_frame_duration(in.params);
  if (stream_state_attach(VIDEO_STREAM1, uint8_t(in.stream_mode), &in.st) != 0)
    return false;
  if (in.format == kFormatMp4)
    setup_mp4_stream(in);
  return true;
}

// Writes n bytes to every open file; the size limit ends the file first.
// false when no file is left (the write-error path), with the errno.
enum WriteOutcome { kWrote, kSizeReached, kAllFailed };
WriteOutcome write_chunk(RecordInstance& in, const uint8_t* data, uint32_t n, int* err) {
  for (int i = 0; i < 2; ++i) {
    RecordFile& f = in.files[i];
    if (!record_file_is_open(&f))
      continue;
    // A file always takes its first chunk, so a limit below one frame still makes progress.
    const bool empty = f.bytes == 0;
    f.bytes += n;
    if (!empty && f.bytes >= in.size_limit) {
      log_printf("max-size reached i=%d off=%llu\n", i, static_cast<unsigned long long>(f.bytes));
      return kSizeReached;
    }
  }
  for (int i = 0; i < 2; ++i) {
    RecordFile& f = in.files[i];
    if (!record_file_is_open(&f))
      continue;
    if (fwrite(data, 1, n, f.file) != n) {
      *err = f.error ? f.error : errno;
      log_printf("f[%d].file err\n", i);
      // What stdio still holds is lost: the file ends at its last whole frame.
      __fpurge(f.file);
      record_file_set_direct(&f, false);
      record_file_cut_to_mark(&f);
      record_file_close(&f, false);
      filelist_set_dirty();
    } else {
      record_file_mark(&f, f.bytes);
    }
  }
  return open_count(in) == 0 ? kAllFailed : kWrote;
}

// The write-error path; the end it leads to.
FileEnd write_failed(RecordInstance& in, int e) {
  int code = 0;
  if (in.st.muxer && in.st.container == kContainerMp4)
    code = mp4_get_error(static_cast<muxer*>(in.st.muxer));
  else
    code = e == 0 ? 11 : 0;
  log_printf("error: file write failed: %s (%d) (mp4 %d)\n", std::strerror(e), e, code);
  if (in.format == kFormatTs && e == EFBIG) {
    in.segment = -1;
    return kEndSizeSplit;
  }
  return stop(in, code == 11 ? kMsgUsbCannotRecord : kMsgWriteError);
}

// The write loop of one file.
FileEnd write_loop(RecordInstance& in) {
  uint64_t elapsed = 0;  // ticks, kept wide: limits of 14 hours and more
  uint32_t last_elapsed = 0;
  bool duration_reached = false;
  int64_t idle_since = clock_mono_ns();
  int& frames = in.frames;
  while (quit_code_get() == kQuitRunning && !stream_stop_requested(in.control)) {
    if (duration_reached)
      return kEndDurationSplit;
    const int64_t t0 = clock_mono_ns();
    StreamBuffer* sb = stream_state_dequeue_timeout(&in.st, kDequeueWaitMs);
    const int e = errno;
    const double took = double(clock_mono_ns() - t0) / 1e9;
    const StreamWhy why = in.st.why;
    if (!in.recording && clock_mono_ns() - idle_since > int64_t(kSnapshotWaitMs) * 1000000) {
      log_printf("%s: no picture came, giving up\n", in.env->name);
      for (auto& f : in.files) {
        if (!record_file_is_open(&f))
          continue;
        record_file_close(&f, false);
        pf_unlink(f.path);
      }
      return stop(in, 0);
    }
    if (took > 1.0 && why == kWhyDelivered)
      log_printf("dequeue %d took %gs (seq rel %d)\n", in.log_source, took, 0);
    if (in.format == kFormatMp4 && in.recording) {
      auto* m = static_cast<muxer*>(in.st.muxer);
      const int err = mp4_get_error(m);
      if (why == kWhyGap || err == MUXER_ERR_DURATION) {
        log_printf("%s: the source paused, going on in a new file\n", in.env->name);
        in.segment = -1;
        return kEndGap;
      }
      if (err != 0) {
        log_printf("mp4 error: %s\n", mp4_error_text(m));
        if (err == MUXER_ERR_MAX_SIZE) {
          if (frames == 0) {
            // Not even one frame fits: every next file would be empty too.
            log_printf("%s: the size limit %llu is below one frame\n", in.env->name,
                       static_cast<unsigned long long>(in.size_limit));
            return stop(in, kMsgWriteError);
          }
          in.segment = -1;
          return kEndSizeSplit;
        }
        int fe = 0;
        for (const auto& f : in.files)
          fe = fe ? fe : f.error;
        return write_failed(in, fe ? fe : e);
      }
      if (why == kWhyNotAttached)
        return write_failed(in, 0);
      if (why == kWhyDelivered)
        ++frames;
    } else if (!sb) {
      if (why == kWhyGap) {
        log_printf("%s: the source paused, going on in a new file\n", in.env->name);
        in.segment = -1;
        return kEndGap;
      }
      if (why == kWhyNotAttached)
        return write_failed(in, 0);
      continue;  // a time-out (or a stop, seen by the loop)
    } else {
      const uint8_t* data = static_cast<const uint8_t*>(static_cast<void*>(Buffer_getUserPtr(sb->buf)));
      const uint32_t n = uint32_t(Buffer_getNumBytesUsed(sb->buf));
      if (!in.recording && !is_jpeg(sb, data, n)) {
        log_printf("%s: not a JPEG picture (%u bytes, flags 0x%02x), skipped\n", in.env->name, n, sb->flags);
        continue;
      }
      if (n > 0) {
        int werr = 0;
        const WriteOutcome w = write_chunk(in, data, n, &werr);
        if (w == kSizeReached) {
          in.segment = -1;
          return kEndSizeSplit;
        }
        if (w == kAllFailed)
          return write_failed(in, werr);
        ++frames;
      }
      if (!in.recording) {
        log_printf("stopping jpeg stream\n");
        return stop(in, 0);
      }
    }
    for (int i = 0; i < 2; ++i)
      if (record_file_is_open(&in.files[i]) && ferror(in.files[i].file))
        log_printf("f[%d].file err\n", i);
    if (in.st.started)
      record_publish_start(in.recording, in.st.startTS);
    if (in.duration_limit) {
      const uint32_t d = stream_state_duration(&in.st);
      elapsed += uint32_t(d - last_elapsed);
      last_elapsed = d;
      if (elapsed >= in.duration_limit) {
        log_printf("segment done duration=%u\n", unsigned(elapsed / 90));
        duration_reached = true;
      }
    }
  }
  return kEndStop;
}

// One file from the storage check to its end.
FileEnd record_one_file(RecordInstance& in) {
  const char* ext = !in.recording ? "jpg" : in.format == kFormatTs ? "ts" : "mp4";
  filesys_lock(__func__, __LINE__);
  FileEnd end = kEndStop;
  if (!open_files(in, ext, &end)) {
    filesys_unlock();
    // A start that failed half-way leaves no empty file behind.
    for (auto& f : in.files)
      if (record_file_is_open(&f)) {
        record_file_close(&f, false);
        pf_unlink(f.path);
        filelist_set_dirty();
      }
    return end;
  }
  in.frames = 0;
  const bool attached = attach_reader(in);
  filesys_unlock();
  char first[160];
  std::snprintf(first, sizeof first, "%s", record_file_is_open(&in.files[0]) ? in.files[0].path : in.files[1].path);
  log_printf("record starting main loop format=%d source=%d filename=%s\n", in.format, in.log_source, first);
  end = attached ? write_loop(in) : write_failed(in, 0);
  end_file(in, __LINE__);
  return end;
}

void run_recording(RecordInstance& in) {
  while (!stop_pending(in)) {
    const FileEnd end = record_one_file(in);
    if (in.recording && in.duration_mode != 0 && end == kEndDurationSplit &&
        uint32_t(in.segment + 1) == in.segments) {
      stop(in, 0);
      release(in);
      return;
    }
    if (end == kEndDurationSplit) {
      in.segment += 1;
      continue;
    }
    if (end == kEndGap)
      continue;  // the storage stays read-write for the next file
    release(in);
  }
}

}  // namespace

void* recordThrFxn(void* arg) {
  auto* env = static_cast<RecordEnv*>(arg);
  RecordInstance in;
  in.env = env;
  in.params = env->params;
  in.recording = env->streamId != SNAPSHOT_STREAM;
  in.log_source = in.recording ? 1 : 2;
  in.control = &env->control;
  stream_register(in.control, nullptr, env->streamId);
  in.buffers[0] = record_buffer_alloc();
  in.buffers[1] = record_buffer_alloc();
  record_name_init();
  myRendezvousMeet(env->hRendezvousInit, env->name);
  char dir[40];
  param_read_text(in.params->recording_directory, sizeof in.params->recording_directory, dir, sizeof dir);
  if (dir[0] != '\0')
    filesys_set_subdir(dir);

  while (quit_code_get() == kQuitRunning) {
    if (in.recording && record_status_get() == 0)
      record_status_set(kMsgStopped);
    if (!wait_for_start(in))
      continue;
    if (in.recording)
      record_status_set(0);
    record_name_unpublish();
    read_limits(in);
    run_recording(in);
  }
  myRendezvousCleanup(env->hRendezvousCleanup, env->name);
  record_buffer_free(in.buffers[0]);
  record_buffer_free(in.buffers[1]);
  print_thread_cpu_time(pthread_self(), env->name);
  return nullptr;
}
