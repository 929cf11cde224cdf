// The MP4 container code: one `muxer` object reads, writes and remuxes
// ISO base media / MP4 files (with a QuickTime flavour). The record thread and
// the stream manager use a writer to record H.264 + AAC files; file playback
// uses a reader. One muxer is used by one thread at a time and holds no lock.
//
// The `muxer` record itself is private to this folder (mp4_internal.h):
// callers use the functions below.
//
// Files of this module:
//   mp4.h          records and the whole interface
//   mp4_internal.h the muxer record
//   mp4_container.cpp the writer behind the container interface (container.h)
//   mp4_muxer.cpp  the muxer object, track table, errors, compressor name
//   mp4_io.cpp     byte I/O (descriptor, FILE + mirror, memory window), field primitives
//   mp4_box_internal.h the box codec's shared descriptions (private)
//   mp4_box_desc.cpp the box description table, field and body routines, dump
//   mp4_box_tree.cpp box tree operations
//   mp4_box.cpp    rwBox, box sizes
//   mp4_desc.cpp   MPEG-4 descriptors (esds, iods)
//   mp4_track.cpp  trak trees and decoder configuration
//   mp4_writer.cpp mp4_write_track, ftyp, frame analysis, interleave, window mode
//   mp4_finish.cpp finalisation, durations, re-timing, card-full relocation
//   mp4_reader.cpp the reader: track table, cursors, play, reverse, seek, getters
//   mp4_moov_reserve.cpp the moov reserved at the start of a recording
//   mp4_trim.cpp   sample tables cut back or moved (full card, rewrites, giving back the reserve)
//   mp4_remux.cpp  buffered mdat reader, remux pairs, defragmenter, fragmenter
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>

constexpr uint32_t mp4_fourcc(const char (&s)[5]) {
  return (uint32_t(uint8_t(s[0])) << 24) | (uint32_t(uint8_t(s[1])) << 16) | (uint32_t(uint8_t(s[2])) << 8) |
         uint32_t(uint8_t(s[3]));
}

// ---------------------------------------------------------------------------
// Flags and errors

enum MuxerFlags : uint8_t {
  MUXER_READER = 0x01,
  MUXER_EOF = 0x02,
  MUXER_REMUX = 0x04,
  MUXER_NEW_CHUNK = 0x08,
  MUXER_DUMP = 0x20,
  MUXER_QUICKTIME = 0x40,
};

enum MuxerError : uint8_t {
  MUXER_OK = 0,
  MUXER_ERR_SEEK = 1,
  MUXER_ERR_NOMEM = 2,
  MUXER_ERR_BAD_INPUT = 3,
  MUXER_ERR_NULL_BOX = 4,
  MUXER_ERR_RECURSION = 5,
  MUXER_ERR_OVERFLOW = 6,
  MUXER_ERR_NO_MDAT = 7,
  MUXER_ERR_WRITE = 8,
  MUXER_ERR_MAX_SIZE = 9,
  MUXER_ERR_OPEN = 10,
  MUXER_ERR_DURATION = 11,
};

// Box node flags.
enum BoxFlags : uint8_t {
  BOX_ALLOCATED = 0x01,
  BOX_OWNS_TABLES = 0x02,
  BOX_SIZE_DIRTY = 0x04,
  BOX_GROWABLE = 0x08,
  BOX_CALLER_MEMORY = 0x10,
  // Writer: an 8-byte 'free' box was written right in front of this box, so
  // its header can become a 64-bit one without reading anything back.
  BOX_FREE_BEFORE = 0x20,
  // Writer: the header in the file is already the 16-byte form.
  BOX_LARGE_HEADER = 0x40,
};

// ---------------------------------------------------------------------------
// Box nodes. Every node starts with the common header; a known type's record
// appends its fields after it (`box_as<T>` gives the record).

struct Mp4Box {
  uint64_t size;
  uint32_t type;
  uint64_t payload_offset;
  Mp4Box* first_child;
  Mp4Box* next_sibling;
  Mp4Box* parent;
  uint8_t flags;
  uint8_t version;
  uint32_t box_flags;
  // Which record the node carries (`BoxRecordKind`); set by the reader, so a
  // node read from a file is only ever used as the record it was grown to.
  uint8_t record_kind;
};

enum BoxRecordKind : uint8_t {
  BOX_RECORD_BUILT = 0,  // built by this program: its type and place say which record it is
  BOX_RECORD_PLAIN,      // read: the common header only
  BOX_RECORD_OWN,        // read: the record of its own type
  BOX_RECORD_VIDEO_ENTRY,
  BOX_RECORD_SOUND_ENTRY,
  BOX_RECORD_HINT_ENTRY,
};

template <typename T>
inline T* box_as(Mp4Box* b) {
  return reinterpret_cast<T*>(b);
}
template <typename T>
inline const T* box_as(const Mp4Box* b) {
  return reinterpret_cast<const T*>(b);
}

constexpr size_t MP4_MAX_BRANDS = 6;
constexpr size_t MP4_MAX_TEXT = 256;   // names and locations keep at most 255 characters
constexpr size_t MP4_MAX_PARAM = 128;  // SPS + PPS, DecSpecificInfo

struct BoxFtyp {
  Mp4Box h;
  uint32_t major_brand;
  uint32_t minor_version;
  uint32_t compatible_brands[MP4_MAX_BRANDS];
  uint32_t brand_count;
};

// free, skip, wide, mdat, data
struct BoxPayload {
  Mp4Box h;
  uint32_t data_type;  // 'data' only
  uint32_t reserved;   // 'data' only
  uint8_t* payload;
  uint64_t payload_size;
};

struct BoxMvhd {
  Mp4Box h;
  uint64_t creation_time;
  uint64_t modification_time;
  uint32_t timescale;
  uint64_t duration;
  uint32_t rate;
  uint16_t volume;
  uint32_t matrix[9];
  uint32_t next_track_id;
};

struct BoxTkhd {
  Mp4Box h;
  uint64_t creation_time;
  uint64_t modification_time;
  uint32_t track_id;
  uint64_t duration;
  uint16_t layer;
  uint16_t alternate_group;
  uint16_t volume;
  uint32_t matrix[9];
  uint32_t width;
  uint32_t height;
};

struct BoxMdhd {
  Mp4Box h;
  uint64_t creation_time;
  uint64_t modification_time;
  uint32_t timescale;
  uint64_t duration;
  uint16_t language;
};

struct BoxHdlr {
  Mp4Box h;
  uint32_t pre_defined;
  uint32_t handler_type;
  uint32_t manufacturer;
  char name[MP4_MAX_TEXT];
};

struct BoxVmhd {
  Mp4Box h;
  uint16_t graphicsmode;
  uint16_t opcolor[3];
};

struct BoxSmhd {
  Mp4Box h;
  uint16_t balance;
};

struct BoxHmhd {
  Mp4Box h;
  uint16_t max_pdu_size;
  uint16_t avg_pdu_size;
  uint32_t max_bitrate;
  uint32_t avg_bitrate;
};

// dref and stsd
struct BoxEntryCount {
  Mp4Box h;
  uint32_t entry_count;
};

// 'url ', 'alis', 'urn '
struct BoxUrl {
  Mp4Box h;
  char name[MP4_MAX_TEXT];  // 'urn ' only
  char location[MP4_MAX_TEXT];
};

struct ElstEntry {
  uint64_t segment_duration;
  int64_t media_time;
  uint16_t media_rate_integer;
  uint16_t media_rate_fraction;
};

struct TrunEntry {
  uint32_t duration;
  uint32_t size;
  uint32_t flags;
  uint32_t composition_offset;
};

// Every box with an entry table: stts, ctts, stss, stsc, stsz, stz2, stco,
// co64, elst, sbgp, sgpd, trun. Entries are host-order arrays of `entry_words`
// u32 (co64: u64; elst: ElstEntry; trun: TrunEntry; sgpd: int32 roll distance;
// stz2: u32 sizes).
struct BoxTable {
  Mp4Box h;
  uint32_t sample_size;       // stsz
  uint32_t grouping_type;     // sbgp, sgpd
  uint32_t default_length;    // sgpd version 1
  uint32_t field_size;        // stz2
  int32_t data_offset;        // trun
  uint32_t first_sample_flags;  // trun
  uint32_t count;             // entry_count (stsz/stz2/trun: sample_count)
  uint32_t alloc;             // bytes allocated for entries
  void* entries;
  // Writer state of a stsc: where this track's last sample ended and how many
  // chunks the track has.
  uint64_t next_offset;
  uint32_t chunk_count;
};

struct BoxMehd {
  Mp4Box h;
  uint64_t fragment_duration;
};

struct BoxMfhd {
  Mp4Box h;
  uint32_t sequence_number;
};

struct BoxTrex {
  Mp4Box h;
  uint32_t track_id;
  uint32_t default_sample_description_index;
  uint32_t default_sample_duration;
  uint32_t default_sample_size;
  uint32_t default_sample_flags;
};

struct BoxTfhd {
  Mp4Box h;
  uint32_t track_id;
  uint64_t base_data_offset;
  uint32_t sample_description_index;
  uint32_t default_sample_duration;
  uint32_t default_sample_size;
  uint32_t default_sample_flags;
};

// MPEG-4 descriptors (esds, iods).
struct DecSpecificInfo {
  uint8_t tag;
  uint32_t length;
  uint8_t data[MP4_MAX_PARAM];
};

struct DecoderConfig {
  uint8_t tag;
  uint32_t length;
  uint8_t object_type;
  uint8_t stream_type;
  uint8_t up_stream;
  uint32_t buffer_size_db;
  uint32_t max_bitrate;
  uint32_t avg_bitrate;
  DecSpecificInfo dsi;
  uint8_t has_dsi;
};

struct SLConfig {
  uint8_t tag;
  uint32_t length;
  uint8_t predefined;
  uint8_t flags;
  uint32_t timestamp_resolution;
  uint32_t ocr_resolution;
  uint8_t timestamp_length;
  uint8_t ocr_length;
  uint8_t au_length;
  uint8_t instant_bitrate_length;
  uint8_t degradation_priority_length;
  uint8_t au_seqnum_length;
  uint8_t packet_seqnum_length;
  uint32_t timescale;
  uint16_t access_unit_duration;
  uint16_t composition_unit_duration;
  uint64_t start_decoding_timestamp;
  uint64_t start_composition_timestamp;
};

struct EsDescriptor {
  uint8_t tag;
  uint32_t length;
  uint16_t es_id;
  uint8_t stream_dependence;
  uint8_t url_flag;
  uint8_t ocr_stream;
  uint8_t stream_priority;
  uint16_t depends_on_es_id;
  uint8_t url_length;
  uint16_t ocr_es_id;
  DecoderConfig dc;
  SLConfig sl;
  uint8_t has_dc;
  uint8_t has_sl;
};

struct ObjectDescriptor {
  uint8_t tag;
  uint32_t length;
  uint16_t od_id;
  uint8_t url_flag;
  uint8_t include_inline;
  uint8_t url_length;
  uint8_t pl_od, pl_scene, pl_audio, pl_visual, pl_graphics;
  EsDescriptor es;
  uint8_t has_es;
};

// esds and iods: the box end bounds the descriptor reader.
struct BoxDescriptor {
  Mp4Box h;
  uint64_t box_end;
  ObjectDescriptor od;  // iods
  EsDescriptor es;      // esds
};

struct BoxAvcc {
  Mp4Box h;
  uint8_t configuration_version;
  uint8_t profile;
  uint8_t profile_compatibility;
  uint8_t level;
  uint8_t length_size_minus_one;  // low two bits
  uint8_t sps_count;              // low five bits
  uint16_t sps_length;
  uint8_t pps_count;
  uint16_t pps_length;
  uint8_t params[MP4_MAX_PARAM];  // SPS then PPS
};

struct BoxBtrt {
  Mp4Box h;
  uint32_t buffer_size_db;
  uint32_t max_bitrate;
  uint32_t avg_bitrate;
};

struct BoxPasp {
  Mp4Box h;
  uint32_t h_spacing;
  uint32_t v_spacing;
};

struct BoxFiel {
  Mp4Box h;
  uint8_t field_count;
  uint8_t field_order;
};

struct BoxChan {
  Mp4Box h;
  uint32_t layout_tag;
  uint32_t bitmap;
  uint32_t description_count;
  uint32_t (*descriptions)[5];
};

// Sample entries (children of stsd).
struct BoxVideoEntry {
  Mp4Box h;
  uint16_t data_reference_index;
  uint16_t width;
  uint16_t height;
  uint32_t horiz_resolution;
  uint32_t vert_resolution;
  uint16_t frame_count;
  uint8_t compressor_name[32];
  uint16_t depth;
};

struct BoxSoundEntry {
  Mp4Box h;
  uint16_t data_reference_index;
  uint16_t sound_version;
  uint16_t channel_count;
  uint16_t sample_size;
  uint16_t compression_id;
  uint32_t sample_rate;  // 16.16
  uint32_t samples_per_packet;
  uint32_t bytes_per_packet;
  uint32_t bytes_per_frame;
  uint32_t bytes_per_sample;
};

struct BoxHintEntry {
  Mp4Box h;
  uint16_t data_reference_index;
};

// ---------------------------------------------------------------------------
// The muxer

struct muxer;
struct MuxSideChannel;

// (file offset, time in the track's timescale, size, flags: 1 sync, 2 no sync table, 0 other)
using MuxerSampleCallback = void (*)(uint64_t offset, uint64_t time, uint32_t size, uint32_t flags);
// (muxer, track id, data offset, sample size, sample duration) -> the sample's true size
using MuxerTrackRunCallback = uint32_t (*)(muxer* m, uint32_t track_id, uint64_t data_offset, uint32_t size,
                                           uint32_t duration);

struct HeldSample {
  uint64_t offset;
  uint32_t size;
  uint32_t duration;
  uint32_t flags;  // HELD_SYNC: a sync sample (remux sample lists and fragments)
};
constexpr uint32_t HELD_SYNC = 1;

struct MuxerTrack {
  uint32_t handler_type;
  const char* name;
  uint32_t sample_entry_type;
  uint32_t mpeg1_audio;
  uint32_t width, height;
  uint32_t timescale;
  uint32_t default_duration;
  uint32_t default_sample_size;
  uint32_t default_sample_flags;
  uint32_t edit_list;
  uint32_t sample_rate;
  uint32_t channels;
  uint32_t held_count;
  uint32_t held_capacity;
  uint64_t running_time;
  uint64_t fragment_time;
  HeldSample* held;
  uint32_t sample_index;
  uint32_t stts_entry;
  uint32_t stts_used;
  uint32_t stss_index;
  uint32_t stsc_entry;
  uint32_t chunk_index;
  uint32_t sample_in_chunk;
  uint64_t file_offset;
  // Reader: the trak this record reads.
  Mp4Box* trak;
  // Subpicture palette (16 entries) and the caller's name, kept with the track.
  uint32_t palette[16];
  uint8_t has_palette;
  char name_copy[64];
  // The samples come as an MP4 file stores them (copied from one): the
  // writer drops no prefix and converts no start code.
  uint8_t length_prefixed;
  // Writer: how long after the movie's start the track's first sample
  // plays (movie timescale), kept as an empty edit; reader: the same read
  // from the track's edit list, in the track's timescale.
  uint64_t start_delay;
};


// ---------------------------------------------------------------------------
// Muxer object and track table

muxer* mp4_new_writer();
muxer* mp4_new_reader();
muxer* mp4_new_qt_writer();
void mp4_delete(muxer* m);

void mp4_set_file(muxer* m, FILE* f);
void mp4_set_mirror_file(muxer* m, FILE* f);
void mp4_set_fd(muxer* m, int fd);
void mp4_set_dump(muxer* m, int on);
int mp4_open_file(muxer* m, const char* path);
void mp4_set_interleave(muxer* m, uint32_t ticks);
void mp4_set_max_file_size(muxer* m, uint64_t bytes);
// Bytes the samples still to come may take before the maximum file size
// refuses one (error 9): the moov, the 1024 to spare and the sound held
// for the interleave are counted. UINT64_MAX without a maximum.
uint64_t mp4_room_left(muxer* m);
void mp4_set_sample_callback(muxer* m, MuxerSampleCallback cb);
// The process-wide compressor name of every video sample entry built afterwards (at most 32 bytes).
void mp4_set_compressor_name(const char* name);
// The current compressor name: 32 bytes, not necessarily terminated.
void mp4_get_compressor_name(uint8_t out[32]);

void mp4_set_error(muxer* m, int code);
int mp4_get_error(const muxer* m);
int mp4_has_error(const muxer* m);
const char* mp4_error_text(const muxer* m);
const char* mp4_error_code_text(int code);

uint32_t mp4_video_track_create(muxer* m, uint32_t sample_entry_type, uint32_t timescale, uint32_t default_duration,
                                uint32_t edit_list, uint32_t width, uint32_t height, uint32_t avc_profile,
                                uint32_t avc_level);
uint32_t mp4_audio_track_create(muxer* m, uint32_t sample_entry_type, uint32_t timescale, uint32_t default_duration,
                                uint32_t edit_list, uint32_t sample_rate, uint32_t channels);
uint32_t mp4_mpeg_audio_track_create(muxer* m, uint32_t mpeg1, uint32_t timescale, uint32_t default_duration,
                                     uint32_t edit_list, uint32_t sample_rate, uint32_t channels);
uint32_t mp4_subpicture_track_create(muxer* m, uint32_t sample_entry_type, const char* name, uint32_t timescale,
                                     uint32_t default_duration, uint32_t edit_list, uint32_t width, uint32_t height,
                                     const uint32_t* palette);
// The track's first sample plays `ticks` (movie timescale) after the movie
// begins: an empty edit leads its edit list. Set before mp4_finish; 0 none.
void mp4_set_track_start(muxer* m, uint32_t track_id, uint64_t ticks);
uint32_t mp4_next_timestamp(muxer* m, uint32_t track_id);
uint32_t mp4_get_default_duration(const muxer* m, uint32_t track_id);
// A track's handler name: the caller's copy kept in the record, else the fixed text.
inline const char* mp4_track_name(const MuxerTrack& t) {
  return t.name_copy[0] ? t.name_copy : (t.name ? t.name : "");
}
// The track record of an id, or none.
MuxerTrack* mp4_track(muxer* m, uint32_t track_id);

// Box tree
Mp4Box* box_new(size_t record_size, uint32_t type, uint64_t declared_size);
Mp4Box* extendBox(Mp4Box** node, size_t record_size);
void box_append_child(Mp4Box* child, Mp4Box* parent);
void box_free(Mp4Box* node);
Mp4Box* box_find_child(const Mp4Box* box, uint32_t type);
Mp4Box* box_parent(const Mp4Box* box);
// Follows a path of child types ("mdia", "minf", "stbl" ...) from a box.
Mp4Box* box_find_path(const Mp4Box* box, std::initializer_list<uint32_t> types);
// Grows a table box's entries to hold `count` entries of `entry_bytes`; 0 or -1 (no memory, logged).
int grow_table(BoxTable* t, uint32_t count, size_t entry_bytes);
// Bytes of one entry of a table box type.
size_t box_table_entry_bytes(uint32_t type);

// A trak's edit list: its edts, the elst node in it and that node's table;
// all none when the trak has no elst.
struct EditList {
  Mp4Box* edts;
  Mp4Box* node;
  BoxTable* table;
};
// The edit list of a trak.
EditList edit_list_find(const Mp4Box* trak);
// Its entries (none while the table is empty and never grown).
ElstEntry* edit_list_entries(const EditList& l);
// Whether entry 0 is an empty edit (media time -1); false without a list.
bool edit_list_leads_empty(const EditList& l);
// Grows the table to hold `count` entries; 0 or -1 (no memory, logged).
int edit_list_grow(const EditList& l, uint32_t count);
// The edts and elst sizes are to be measured again.
void edit_list_mark_dirty(const EditList& l);

// ---------------------------------------------------------------------------
// Byte I/O

void write_n(muxer* m, const void* bytes, int64_t n);
void read_n(muxer* m, void* buf, int64_t n);
void muxer_seek(muxer* m, uint64_t pos);
uint64_t muxer_pos(muxer* m);
void rw_u8(muxer* m, uint8_t* v);
void rw_u16(muxer* m, uint16_t* v);
void rw_u24(muxer* m, uint32_t* v);
void rw_u32(muxer* m, uint32_t* v);
void rw_u64(muxer* m, uint64_t* v);
void rw_u32_as_u64(muxer* m, uint64_t* v);
void rw_version_flags(muxer* m, uint8_t* version, uint32_t* flags);
void rw_descriptor_length(muxer* m, uint32_t* v);
void rw_fixed(muxer* m, int bits, uint32_t value);
void rw_reserved(muxer* m, int bits);
void mp4_buf_put(muxer* m, uint8_t* window, uint32_t size);
uint32_t mp4_buf_detach(muxer* m);
// Whether a memory window is in place (mp4_buf_put without its detach).
bool mp4_window_attached(const muxer* m);
// Writes a u32 big-endian (writer only; a convenience over write_n).
void write_u32(muxer* m, uint32_t v);
// True when a write to the FILE (mirror 0) or the mirror FILE (1) has failed.
bool mp4_stream_failed(const muxer* m, int mirror);

// ---------------------------------------------------------------------------
// Box codec

Mp4Box* rwBox(muxer* m, Mp4Box* box);
void updateBoxSize(muxer* m, Mp4Box* box);
uint64_t checkBoxSize(const Mp4Box* box);
void mp4_write_child(muxer* m, Mp4Box* box, Mp4Box* parent);
// The record size of a known box type (sample entries by the handler), 0 for an unknown one.
size_t box_record_size(uint32_t type, uint32_t handler);

// ---------------------------------------------------------------------------
// Track trees and decoder configuration

// Builds the trak of a track and appends it to the moov tree; 0 or -1.
int create_track(muxer* m, uint32_t track_id);
void mp4_set_parameter_data(muxer* m, const uint8_t* bytes, uint32_t length);
void mp4_update_decoder_config(muxer* m);
void rwDescriptor(muxer* m, uint8_t tag, void* record, uint64_t end);
void dump_descriptor(uint8_t tag, const void* record, int indent);
// The AAC sampling-frequency index of a rate (15 when not in the table).
int aac_sampling_index(uint32_t rate);
// Fills an esds for AAC (mpeg1 = 0) or MPEG-1 audio (mpeg1 != 0).
void mp4_fill_audio_esds(BoxDescriptor* esds, uint32_t mpeg1, uint32_t sample_rate, uint32_t channels);
// Fills the descriptor of an MPEG-4 visual track: its decoder configuration is the stream's header.
void mp4_fill_video_esds(EsDescriptor& es, const muxer* m);
// The trak whose tkhd has this track id, or none.
Mp4Box* mp4_find_trak(const Mp4Box* moov, uint32_t track_id);
// A time of the movie's timescale in a track's (rounded down; as it is when
// either is 0).
uint64_t mp4_movie_to_track_time(uint64_t t, uint32_t movie_scale, uint32_t track_scale);
// How long after the movie's start a read trak's media begins (its leading
// empty edit), in the track's timescale; 0 without one.
uint64_t mp4_trak_start_delay(const Mp4Box* trak, uint32_t movie_scale, uint32_t track_scale);

// ---------------------------------------------------------------------------
// Writer

void mp4_write_track(muxer* m, uint32_t track_id, const uint8_t* bytes, uint32_t length, uint32_t duration);
void write_ftyp(muxer* m);
void mp4_write_user_data(muxer* m, const uint8_t* bytes, uint32_t length);
uint32_t mp4_picture_offset(const uint8_t* bytes, uint32_t length);
int mp4_is_key_frame(const uint8_t* bytes, uint32_t length);
void mp4_flush_interleave(muxer* m, uint32_t track_id);

// ---------------------------------------------------------------------------
// Finalisation

void mp4_finish(muxer* m);
int mp4_fix_durations(Mp4Box* moov);
// The same for a moov written while the recording grows: every duration and
// edit list as far as the samples go, the timescales kept. 0, or 1 when an
// edit list could not grow.
int mp4_interim_durations(Mp4Box* moov);
// Drops from a finished-to-be moov every sample that ends after `end` (card full); 0 or -1.
int mp4_trim_samples(Mp4Box* moov, uint64_t end);

// ---------------------------------------------------------------------------
// Reader. A reader muxer plays a file given with mp4_set_file: one video and
// one sound track in step, each sample handed to the sample callback as
// (file offset, time in 90 kHz ticks, size, flags). Times are converted from
// each track's timescale, and seek times to it.

// Reads the boxes up to the moov and builds the track table; 0 or -1.
// play, reverse and seek do it on first use.
int mp4_open_reader(muxer* m);
// Delivers the sound samples that start not after the video cursor, then one
// video sample; -1 at the end of the video or on an error.
int mp4_play(muxer* m);
// Steps the sound back while it is not before the video, then the video back
// one sample (delivered); -1 at the start.
int mp4_play_reverse(muxer* m);
// One sample in the order mp4_play delivers them: a sound sample that starts
// not after the video cursor, else the next video sample, and after the
// video the sound that runs on past it; -1 when both have ended or on an
// error. A sample outside the data is passed over (0, nothing delivered).
int mp4_play_sample(muxer* m);
// The 90 kHz time of the video sample the cursor stands before (where play
// goes on); 0 without a video track.
uint64_t mp4_video_time(muxer* m);
// The video to the last sync sample that starts before the 90 kHz time, the
// sound to the first sample at or after the video's time; 0 or -1.
int mp4_seek(muxer* m, uint64_t time);
// One step of one track (t a record of the table, trak its trak); 0 or -1.
int mp4_read_next_sample(muxer* m, MuxerTrack* t, Mp4Box* trak);
int mp4_read_prev_sample(muxer* m, MuxerTrack* t, Mp4Box* trak);
// A track's cursor to a time in its own timescale; 0 or -1.
int mp4_seek_track(muxer* m, MuxerTrack* t, Mp4Box* trak, uint64_t time);
// Of the trak with this tkhd track_ID, 0 when there is none.
uint32_t mp4_get_samplerate(muxer* m, uint32_t track_id);
uint32_t mp4_get_timescale(muxer* m, uint32_t track_id);
uint32_t mp4_get_fourcc(muxer* m, uint32_t track_id);
// The decoder configuration of the first track that has one: an MPEG-4
// visual DecSpecificInfo, or 00 00 00 01 SPS 00 00 00 01 PPS (size SPS + PPS
// + 8); 0 bytes when none.
uint32_t mp4_get_parameter_size(muxer* m);
void mp4_get_parameter_data(muxer* m, uint8_t* out);
// Bytes of the length in front of each NAL unit of an H.264 sample (1 to 4),
// 0 when the file has no avcC.
uint32_t mp4_get_nal_length_size(muxer* m);
// 0 when at least one trak has all it takes to be played, 1 when none has,
// -1 for no reader or no ftyp-led moov; the position is kept.
int mp4_check_playable(muxer* m);

// ---------------------------------------------------------------------------
// Remux pairs, fragments, and the moov reserved at the start of a recording.
//
// A remux pair is a reader and a writer linked to each other; the setters
// that name a stream (mp4_set_file, mp4_set_fd, mp4_open_file, mp4_set_dump)
// act on the other half. The defragmenter (mp4_new_remuxer, a reader) reads
// a fragmented stream from memory windows attached to it with mp4_buf_put
// and writes a plain file to the FILE given through it. The fragmenter
// (mp4_new_writer_pair, a writer) reads a plain file given through it and
// writes moof and mdat boxes into the memory window attached to it; a window
// must stay attached for a whole fragment (the moof's sizes are patched by
// seeking back). mp4_finish on either half finishes the pair once.

muxer* mp4_new_writer_pair();
muxer* mp4_new_remuxer();
// One step: 1 while there is more to do, 0 when the input is used up
// (defragmenter: feed the next window at muxer_pos) or the source is done and
// its last fragment written (fragmenter), -1 for a handle that is not
// remuxable or on an error.
int mp4_remux(muxer* m);
// The defragmenter's track-run callback: the sample at the data offset goes
// to the writer (from the mdat read that holds it); returns the size.
uint32_t defrag_callback(muxer* m, uint32_t track_id, uint64_t data_offset, uint32_t size, uint32_t duration);
// Copies the next listed sample of a track from the fragmenter's source to its writer.
void mp4_remux_sample(muxer* src, muxer* dst, uint32_t track_id);
// A moof describing every sample the window writer holds; the held lists empty.
void mp4_write_fragment(muxer* m);
// A buffered reader (a window attached with mp4_buf_put) reads on to the
// next mdat: its payload, as far as it lies in the window, in *out and
// *out_length; 0, or -1 when the window holds none. A moov on the way
// becomes the reader's (init_timestamps), and each moof adds its sample
// durations to the fragment (and running) times of its tracks.
int mp4_get_mdat(muxer* m, uint8_t** out, uint32_t* out_length);
// The reader's track table for its moov when it has none, the trex default
// durations, and the running and fragment times of tracks that start with
// an empty edit.
void init_timestamps(muxer* m);
// A reserve for the moov in front of the mdat, sized for max_minutes of the
// tracks (0: none) and rewritten every interval_seconds (0: at finish only).
void mp4_set_moov_max_duration(muxer* m, uint32_t max_minutes, uint32_t interval_seconds);
// A reserve of `bytes`, rewritten every `interval_ticks` (90 kHz; 0: at finish only).
void mp4_set_moov_reserve(muxer* m, uint32_t bytes, uint32_t interval_ticks);
// The reserve in the form a recording keeps playable at every instant: it
// begins at the next 512-byte boundary (a 'free' box pads up to it) with a
// switch block, followed by two halves of the reserve's size each. Each
// rewrite puts the samples on the medium first, then the moov into the half
// the switch does not point to, then turns the switch to it; a reserve that
// runs out only ends the rewrites (no error). With `on` 0, the plain form.
void mp4_set_moov_reserve_halves(muxer* m, int on);
// The most bytes a block-aligned reserve may take in all (0: no limit): its
// halves shrink to fit, and none is made when a half would hold nothing.
void mp4_set_moov_reserve_cap(muxer* m, uint64_t bytes);
// The stream's side channel (mirror 0 the FILE, 1 the mirror FILE), through
// which the block-aligned reserve is written and synced.
void mp4_set_side_channel(muxer* m, int mirror, const MuxSideChannel& side);
// The finished moov into the other half of a block-aligned reserve, for the
// streams given (kSinkMain, kSinkMirror) with the mdat of mdat_size; 0, -1
// when it does not fit a half (nothing written), or -2 when a stream failed
// to take it (the writer's error 8; the file keeps the moov before).
int mp4_moov_reserve_commit(muxer* m, uint8_t streams, uint64_t mdat_size);
// The pictures (video samples) the moov tree names now.
uint32_t mp4_video_samples(const muxer* m);
// After mp4_finish of a writer with a FILE output: the pictures it was given
// that the moov on neither stream's medium names, because a write failed.
uint32_t mp4_pictures_cut_off(const muxer* m);
// What mp4_moov_reserve_place returns when it has put the moov into the
// block-aligned reserve itself.
constexpr uint64_t kMoovPlaced = UINT64_MAX;
// After the moov went after the mdat: a block-aligned reserve becomes one
// 'free' box (the plain form's was made by mp4_moov_reserve_place).
void mp4_moov_reserve_release(muxer* m);
// The writer's side of the reserve: made on the first sample of a file that
// starts at 0, rewritten after video samples, and placed at finish.
void mp4_moov_reserve_setup(muxer* m);
void mp4_moov_reserve_tick(muxer* m, uint32_t duration);
// Where the finished moov goes: the reserve when it fits there, else
// `after_mdat` (the reserve then becomes a 'free' box and error 6 is set).
// A block-aligned reserve takes the moov at once (kMoovPlaced); one it does
// not fit leaves no error and becomes a 'free' box by mp4_moov_reserve_release.
// A stream that fails to take it is marked failed (error 8) and left to the
// finish's cut of failed streams: that too counts as placed.
uint64_t mp4_moov_reserve_place(muxer* m, uint64_t after_mdat);
// The reserve's offset when the finished moov fits into it, else 0.
uint64_t mp4_moov_reserve_fit(muxer* m);
// A finished file whose moov went into its block-aligned reserve, with
// every stream healthy: when the reserve it did not need is more than a
// small share of the file, the last samples move into it and the file is
// cut where they were; the file plays at every step. A failure leaves the
// file as it was finished (a write that failed is the writer's error 8).
void mp4_moov_reserve_give_back(muxer* m);
// Finishes a remux pair (either half given) once: the defragmenter's plain
// file gets its moov, the fragmenter's writer its last fragment.
void mp4_finish_linked(muxer* m);
