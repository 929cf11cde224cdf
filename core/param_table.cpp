/*
 * Serves a fixed, ordered table of rows that map parameter names onto bytes of a ParamBlock, plus
 * lookup and field-access helpers. A caller first finds a row by name with param_find, or by table
 * position. For Int and Text rows it then reaches the storage through param_field, param_read_int
 * and param_write_int. Byte and Computed rows go through the row's formatter and parser instead.
 * Range queries go through top(), so a row with max_of gets its limit at call time, and the
 * resolution lists and path checks serve particular text rows; nothing here holds state besides
 * the constant arrays.
 */
#include "core/param_table.h"

#include <cstring>
#include <strings.h>

#include "core/containers.h"
#include "core/param_convert.h"

namespace {

// The table, in its persisted order. Computed rows carry their index in the
// offset column; "Timestamp" has two rows: the first (with the parser) is the
// one found by name, the second carries the formatter.
constexpr ParamEntry kRows[] = {
    {"GpioAlarmEnabled", ParamType::Int, 0, 0, 1, 1, 1, 12, nullptr, nullptr},
    {"GpioInTrigLevel", ParamType::Int, 0, 0, 100, 1, 1, 13, nullptr, nullptr},
    {"GpioOutDefault", ParamType::Int, 0, 0, 1, 1, 1, 14, nullptr, nullptr},
    {"AlarmTimeout", ParamType::Int, 0, 0, 3600, 1, 4, 16, nullptr, nullptr},
    {"VlockAlarmEnabled", ParamType::Int, 0, 0, 1, 1, 1, 20, nullptr, nullptr},
    {"VlockThreshold", ParamType::Int, 0, 0, 100, 1, 1, 21, nullptr, nullptr},
    {"Video[0].StreamMode", ParamType::Int, 1, 0, 16, 1, 1, 32, nullptr, nullptr},
    {"Video[0].Width", ParamType::Computed, 0, 0, 0, 0, 0, 0, getWidth, setWidth},
    {"Video[0].ScaledWidth", ParamType::Computed, 0, 0, 0, 0, 0, 0, getScaledWidth, nullptr},
    {"Video[0].Height", ParamType::Computed, 0, 0, 0, 0, 0, 0, getHeight, setHeight},
    {"Video[0].BitRate", ParamType::Int, 0, 100000, 20000000, 100000, 4, 28, nullptr, nullptr},
    {"Video[0].RateMode", ParamType::Int, 0, 0, 6, 1, 1, 38, nullptr, nullptr},
    {"Video[0].Interlaced", ParamType::Int, 0, 0, 9, 1, 1, 39, nullptr, nullptr},
    {"Video[0].Flip", ParamType::Int, 0, 0, 7, 1, 1, 33, nullptr, nullptr},
    {"Video[0].GOPSize", ParamType::Int, 0, 1, 255, 1, 1, 34, nullptr, nullptr},
    {"Video[0].FrameRate", ParamType::Byte, 0, 0, 0, 0, 1, 35, getFrameRate, setFrameRate},
    {"Video[0].JPEGQuality", ParamType::Int, 0, 2, 97, 1, 1, 36, nullptr, nullptr},
    {"Video[0].AspectRatio", ParamType::Byte, 1, 0, 0, 0, 1, 37, getAspectRatio, setAspectRatio},
    {"Video[0].RTMPAudio", ParamType::Int, 0, 0, 1, 1, 1, 45, nullptr, nullptr},
    {"Video[0].H264Level", ParamType::Byte, 0, 0, 0, 0, 1, 43, getH264Level, setH264Level},
    {"Video[0].H264Profile", ParamType::Byte, 0, 0, 0, 0, 1, 44, getH264Profile, setH264Profile},
    {"Video[0].IntraFrameQP", ParamType::Int, 1, 0, 51, 1, 1, 40, nullptr, nullptr},
    {"Video[0].InterPFrameQP", ParamType::Int, 1, 0, 51, 1, 1, 41, nullptr, nullptr},
    {"Video[0].SliceMode", ParamType::Int, 0, 0, 255, 1, 1, 46, nullptr, nullptr},
    {"Video[0].OSD.X", ParamType::Int, 28, 0, 1920, 1, 4, 60, nullptr, nullptr},
    {"Video[0].OSD.Y", ParamType::Int, 28, 0, 1200, 1, 4, 64, nullptr, nullptr},
    {"Video[0].OSD.Message", ParamType::Text, 0, 0, 0, 0, 160, 68, nullptr, nullptr},
    {"Video[0].OSD.DateFormat", ParamType::Int, 0, 0, 15, 1, 1, 58, nullptr, nullptr},
    {"Video[0].OSD.TimeFormat", ParamType::Int, 0, 0, 6, 1, 1, 59, nullptr, nullptr},
    {"Video[0].OSD.Transparent", ParamType::Int, 0, 0, 6, 1, 1, 57, nullptr, nullptr},
    {"Video[0].OSD.Enabled", ParamType::Int, 0, 0, 4, 1, 1, 56, nullptr, nullptr},
    {"Video[0].Resolution", ParamType::Computed, 0, 0, 0, 0, 0, 1, getResolution, setResolution},
    {"Video[1].StreamMode", ParamType::Int, 2, 0, 16, 1, 1, 236, nullptr, nullptr},
    {"Video[1].Width", ParamType::Computed, 0, 0, 0, 0, 0, 1, getWidth, setWidth},
    {"Video[1].ScaledWidth", ParamType::Computed, 0, 0, 0, 0, 0, 1, getScaledWidth, nullptr},
    {"Video[1].Height", ParamType::Computed, 0, 0, 0, 0, 0, 1, getHeight, setHeight},
    {"Video[1].BitRate", ParamType::Int, 0, 100000, 6000000, 100000, 4, 232, nullptr, nullptr},
    {"Video[1].RateMode", ParamType::Int, 0, 0, 6, 1, 1, 242, nullptr, nullptr},
    {"Video[1].Interlaced", ParamType::Int, 0, 0, 9, 1, 1, 243, nullptr, nullptr},
    {"Video[1].Flip", ParamType::Int, 0, 0, 7, 1, 1, 237, nullptr, nullptr},
    {"Video[1].GOPSize", ParamType::Int, 0, 1, 255, 1, 1, 238, nullptr, nullptr},
    {"Video[1].FrameRate", ParamType::Byte, 0, 0, 0, 0, 1, 239, getFrameRate, setFrameRate},
    {"Video[1].JPEGQuality", ParamType::Int, 0, 2, 97, 1, 1, 240, nullptr, nullptr},
    {"Video[1].AspectRatio", ParamType::Byte, 2, 0, 0, 0, 1, 241, getAspectRatio, setAspectRatio},
    {"Video[1].RTMPAudio", ParamType::Int, 0, 0, 1, 1, 1, 249, nullptr, nullptr},
    {"Video[1].H264Level", ParamType::Byte, 1, 0, 0, 0, 1, 247, getH264Level, setH264Level},
    {"Video[1].H264Profile", ParamType::Byte, 1, 0, 0, 0, 1, 248, getH264Profile, setH264Profile},
    {"Video[1].IntraFrameQP", ParamType::Int, 2, 0, 51, 1, 1, 244, nullptr, nullptr},
    {"Video[1].InterPFrameQP", ParamType::Int, 2, 0, 51, 1, 1, 245, nullptr, nullptr},
    {"Video[1].SliceMode", ParamType::Int, 0, 0, 255, 1, 1, 250, nullptr, nullptr},
    {"Video[1].OSD.X", ParamType::Int, 27, 0, 1920, 1, 4, 264, nullptr, nullptr},
    {"Video[1].OSD.Y", ParamType::Int, 27, 0, 1200, 1, 4, 268, nullptr, nullptr},
    {"Video[1].OSD.Message", ParamType::Text, 0, 0, 0, 0, 160, 272, nullptr, nullptr},
    {"Video[1].OSD.DateFormat", ParamType::Int, 0, 0, 15, 1, 1, 262, nullptr, nullptr},
    {"Video[1].OSD.TimeFormat", ParamType::Int, 0, 0, 6, 1, 1, 263, nullptr, nullptr},
    {"Video[1].OSD.Transparent", ParamType::Int, 0, 0, 5, 1, 1, 261, nullptr, nullptr},
    {"Video[1].OSD.Enabled", ParamType::Int, 0, 0, 4, 1, 1, 260, nullptr, nullptr},
    {"Video[1].Resolution", ParamType::Computed, 0, 0, 0, 0, 0, 2, getResolution, setResolution},
    {"Audio.VolumeLeft", ParamType::Int, 0, 0, 119, 1, 1, 432, nullptr, nullptr},
    {"Audio.VolumeRight", ParamType::Int, 0, 0, 119, 1, 1, 433, nullptr, nullptr},
    {"Audio.AGCLeft", ParamType::Int, 0, 0, 1, 1, 1, 434, nullptr, nullptr},
    {"Audio.AGCRight", ParamType::Int, 0, 0, 1, 1, 1, 435, nullptr, nullptr},
    {"Audio.Input", ParamType::Int, 0, 0, 2, 1, 1, 436, nullptr, nullptr},
    {"Audio.OutVolumeLeft", ParamType::Int, 0, 0, 100, 1, 1, 437, nullptr, nullptr},
    {"Audio.OutVolumeRight", ParamType::Int, 0, 0, 100, 1, 1, 438, nullptr, nullptr},
    {"Audio.Channels", ParamType::Int, 0, 1, 2, 1, 1, 439, nullptr, nullptr},
    {"Audio.MonoMode", ParamType::Int, 0, 0, 2, 1, 1, 440, nullptr, nullptr},
    {"Audio.BitRate", ParamType::Int, 0, 32000, 512000, 16000, 4, 444, nullptr, nullptr},
    {"Audio.SampleRate", ParamType::Int, 0, 44100, 48000, 3900, 4, 448, nullptr, nullptr},
    {"Audio.Mute", ParamType::Int, 0, 0, 3, 1, 1, 452, nullptr, nullptr},
    {"Capture.Standard", ParamType::Byte, 0, 0, 0, 0, 1, 456, getStandard, setStandard},
    {"Capture.Interpolate", ParamType::Int, 0, 0, 1, 1, 1, 457, nullptr, nullptr},
    {"Capture.Brightness", ParamType::Int, 24, 0, 255, 1, 1, 458, nullptr, nullptr},
    {"Capture.Saturation", ParamType::Int, 24, 0, 255, 1, 1, 459, nullptr, nullptr},
    {"Capture.Hue", ParamType::Int, 24, -127, 127, 1, 1, 460, nullptr, nullptr},
    {"Capture.Contrast", ParamType::Int, 24, 0, 255, 1, 1, 461, nullptr, nullptr},
    {"MotionVectorStream", ParamType::Int, 0, 0, 2, 1, 1, 724, nullptr, nullptr},
    {"VideoLock", ParamType::Computed, 0, 0, 0, 0, 0, 0, getVideoLock, nullptr},
    {"VideoCounter", ParamType::Computed, 0, 0, 0, 0, 0, 0, nullptr, setVideoCounter},
    {"Capture.Input", ParamType::Int, 24, 0, 5, 1, 1, 462, nullptr, nullptr},
    {"Capture.Resolution", ParamType::Computed, 0, 0, 0, 0, 0, 0, getCaptureResolution, nullptr},
    {"Privacy_Left", ParamType::Int, 24, 0, 255, 1, 1, 1165, nullptr, nullptr},
    {"Privacy_Top", ParamType::Int, 24, 0, 255, 1, 1, 1166, nullptr, nullptr},
    {"Privacy_Width", ParamType::Int, 24, 0, 255, 1, 1, 1167, nullptr, nullptr},
    {"Privacy_Height", ParamType::Int, 24, 0, 255, 1, 1, 1168, nullptr, nullptr},
    {"Capture_ColorKiller", ParamType::Int, 0, 0, 1, 1, 1, 1202, nullptr, nullptr},
    {"Capture_ForceInputMode", ParamType::Int, 24, 0, 255, 1, 1, 1200, nullptr, nullptr},
    {"Capture_ForceInputMode2", ParamType::Int, 24, 0, 255, 1, 1, 1204, nullptr, nullptr},
    {"Display.StreamFormat", ParamType::Int, 3, 0, 16, 1, 1, 470, nullptr, nullptr},
    {"Display.StartMode", ParamType::Int, 0, 0, 1, 1, 1, 471, nullptr, nullptr},
    // 0 (Idle) is a value it holds: start-up leaves it there, and the pass-through and colour-bar rows put it
    // back; a saved block and a written "config.txt" read back with it.
    {"Display.DisplayMode", ParamType::Int, 23, 0, 6, 1, 1, 465, nullptr, nullptr},
    {"Display.Output", ParamType::Int, 23, 0, 2, 1, 1, 466, nullptr, nullptr},
    {"Display.UDPPort", ParamType::Int, 3, 0, 65535, 1, 2, 468, nullptr, nullptr},
    {"Display.URL", ParamType::Text, 3, 0, 0, 0, 80, 472, nullptr, nullptr},
    {"Display.Standard", ParamType::Byte, 0, 0, 0, 0, 1, 464, getStandard, setStandard},
    {"Display.State", ParamType::Computed, 0, 0, 0, 0, 0, 3, nullptr, setStreamState},
    {"Display.Status", ParamType::Computed, 0, 0, 0, 0, 0, 3, getStreamStatus, nullptr},
    {"Display.OSD.X", ParamType::Int, 26, 0, 1920, 1, 4, 556, nullptr, nullptr},
    {"Display.OSD.Y", ParamType::Int, 26, 0, 1200, 1, 4, 560, nullptr, nullptr},
    {"Display.OSD.Message", ParamType::Text, 26, 0, 0, 0, 160, 564, nullptr, nullptr},
    {"Display.OSD.DateFormat", ParamType::Int, 26, 0, 15, 1, 1, 554, nullptr, nullptr},
    {"Display.OSD.TimeFormat", ParamType::Int, 26, 0, 6, 1, 1, 555, nullptr, nullptr},
    {"Display.OSD.Transparent", ParamType::Int, 26, 0, 3, 1, 1, 553, nullptr, nullptr},
    {"Display.OSD.Enabled", ParamType::Int, 26, 0, 4, 1, 1, 552, nullptr, nullptr},
    {"Display.Colorbars", ParamType::Computed, 0, 0, 0, 0, 0, 0, getOutputColorbars, setOutputColorbars},
    {"Display.Passthru", ParamType::Computed, 0, 0, 0, 0, 0, 0, getOutputPassthru, setOutputPassthru},
    {"Recording.Filename", ParamType::Text, 0, 0, 0, 0, 80, 768, nullptr, nullptr},
    {"Recording.Source", ParamType::Int, 13, 1, 2, 1, 1, 856, nullptr, nullptr},
    {"Recording.StartMode", ParamType::Int, 13, 0, 255, 1, 1, 858, nullptr, nullptr},
    // 0 ... the last value a registered container format records in.
    {"Recording.Format", ParamType::Int, 13, 0, 0, 1, 1, 859, nullptr, nullptr, recording_format_max},
    {"Recording.DurationMode", ParamType::Int, 13, 0, 5, 1, 1, 857, nullptr, nullptr},
    {"Recording.Duration", ParamType::Int, 13, 0, 2147483647, 1, 4, 852, nullptr, nullptr},
    {"Recording.Segments", ParamType::Int, 13, 1, 2147483647, 1, 4, 848, nullptr, nullptr},
    {"Recording.Status", ParamType::Computed, 0, 0, 0, 0, 0, 13, getRecordingStatus, nullptr},
    {"Recording.State", ParamType::Computed, 0, 0, 0, 0, 0, 13, nullptr, setStreamState},
    {"Recording.Storage", ParamType::Computed, 0, 0, 0, 0, 0, 13, getRecordingStorage, nullptr},
    {"Recording.Directory", ParamType::Text, 0, 0, 0, 0, 32, 860, nullptr, nullptr},
    {"Recording.StorageDevice", ParamType::Int, 0, 0, 4, 1, 1, 892, nullptr, nullptr},
    {"Recording.SeekAmount", ParamType::Int, 0, 0, 255, 1, 1, 893, nullptr, nullptr},
    {"Recording.MuteAtStart", ParamType::Int, 0, 0, 2, 1, 1, 894, nullptr, nullptr},
    {"Serial.BaudRate", ParamType::Int, 15, 50, 4000000, 1, 4, 896, nullptr, nullptr},
    {"Serial.Interval", ParamType::Int, 15, 1, 1000000, 1, 4, 900, nullptr, nullptr},
    {"Serial.StreamID", ParamType::Int, 15, 1, 9, 1, 1, 905, nullptr, nullptr},
    {"Serial.StartMode", ParamType::Int, 15, 0, 1, 1, 1, 904, nullptr, nullptr},
    {"Serial.Status", ParamType::Computed, 0, 0, 0, 0, 0, 15, getStreamStatus, nullptr},
    {"Serial.State", ParamType::Computed, 0, 0, 0, 0, 0, 15, nullptr, setStreamState},
    {"Serial.TCPPort", ParamType::Int, 15, 0, 65535, 1, 4, 908, nullptr, nullptr},
    {"Serial_Parity", ParamType::Int, 15, 0, 4, 1, 1, 1169, nullptr, nullptr},
    {"Timestamp", ParamType::Computed, 0, 0, 0, 0, 0, 0, nullptr, setTimestamp},
    {"Timestamp", ParamType::Computed, 0, 0, 0, 0, 0, 0, getTimestamp, nullptr},
    {"Reboot", ParamType::Computed, 0, 0, 0, 0, 0, 0, nullptr, setReboot},
    {"Keys.Map[0]", ParamType::Int, 0, 0, 20, 1, 1, 912, nullptr, nullptr},
    {"Keys.Map[1]", ParamType::Int, 0, 0, 20, 1, 1, 913, nullptr, nullptr},
    {"Keys.Map[2]", ParamType::Int, 0, 0, 20, 1, 1, 914, nullptr, nullptr},
    {"Keys.Map[3]", ParamType::Int, 0, 0, 20, 1, 1, 915, nullptr, nullptr},
    {"Keys.Map[4]", ParamType::Int, 0, 0, 20, 1, 1, 916, nullptr, nullptr},
    {"Keys.Map[5]", ParamType::Int, 0, 0, 20, 1, 1, 917, nullptr, nullptr},
    {"Keys.Map[6]", ParamType::Int, 0, 0, 20, 1, 1, 918, nullptr, nullptr},
    {"Keys.Map[7]", ParamType::Int, 0, 0, 20, 1, 1, 919, nullptr, nullptr},
    {"Keys.Map[8]", ParamType::Int, 0, 0, 20, 1, 1, 920, nullptr, nullptr},
    {"Keys.MenuBackOption", ParamType::Int, 0, 0, 2, 1, 1, 921, nullptr, nullptr},
    {"DVR.SplashScreenTime", ParamType::Int, 0, 0, 255, 1, 1, 922, nullptr, nullptr},
    {"DVR.OverlayText[0]", ParamType::Text, 0, 0, 0, 0, 40, 923, nullptr, nullptr},
    {"DVR.OverlayText[1]", ParamType::Text, 0, 0, 0, 0, 40, 963, nullptr, nullptr},
    {"DVR.OverlayText[2]", ParamType::Text, 0, 0, 0, 0, 40, 1003, nullptr, nullptr},
    {"DVR.OverlayText[3]", ParamType::Text, 0, 0, 0, 0, 40, 1043, nullptr, nullptr},
    {"DVR.OverlayText[4]", ParamType::Text, 0, 0, 0, 0, 40, 1083, nullptr, nullptr},
    {"DVR_DisableExtPorts", ParamType::Int, 0, 0, 1, 1, 1, 1124, nullptr, nullptr},
    {"DVR_Language", ParamType::Text, 0, 0, 0, 0, 20, 1125, nullptr, nullptr},
    {"DVR_SnapshotDuration", ParamType::Int, 0, 0, 3, 1, 1, 1145, nullptr, nullptr},
    {"DVR_HideParamsMenu", ParamType::Int, 0, 0, 1, 1, 1, 1146, nullptr, nullptr},
    {"KeyPress", ParamType::Computed, 0, 0, 0, 0, 0, 0, nullptr, setKeyPress},
    {"DVR_SnapshotOverlayDisable", ParamType::Int, 0, 0, 1, 1, 1, 1148, nullptr, nullptr},
    {"DVR_RecordingShow", ParamType::Int, 0, 0, 7, 1, 1, 1149, nullptr, nullptr},
    {"DVR_StatusX", ParamType::Int, 0, 5, 1915, 1, 2, 1150, nullptr, nullptr},
    {"DVR_StatusY", ParamType::Int, 0, 5, 1195, 1, 2, 1152, nullptr, nullptr},
    {"DVR_PAL_StatusX", ParamType::Int, 0, 5, 1915, 1, 2, 1154, nullptr, nullptr},
    {"DVR_PAL_StatusY", ParamType::Int, 0, 5, 1195, 1, 2, 1156, nullptr, nullptr},
    {"DVR_MenuAlpha", ParamType::Int, 0, 0, 7, 1, 1, 1158, nullptr, nullptr},
    {"DVR_StatusIcons", ParamType::Int, 0, 0, 1, 1, 1, 1159, nullptr, nullptr},
    {"DVR_Copy_or_Move", ParamType::Int, 0, 0, 1, 1, 1, 1160, nullptr, nullptr},
    {"DVR_Esc_disabled", ParamType::Int, 0, 0, 1, 1, 1, 1161, nullptr, nullptr},
    {"DVR_AudioPassthru", ParamType::Int, 0, 0, 1, 1, 1, 1162, nullptr, nullptr},
    {"DVR_GroupSelect", ParamType::Int, 0, 0, 2, 1, 1, 1163, nullptr, nullptr},
    {"DVR_AudioCfg", ParamType::Int, 0, 0, 4, 1, 1, 1164, nullptr, nullptr},
    {"DVR_DisableOverlayOnBoot", ParamType::Int, 0, 0, 1, 1, 1, 1170, nullptr, nullptr},
    {"DVR_PrimaryOverlayFontSize", ParamType::Int, 0, 1, 4, 1, 1, 1171, nullptr, nullptr},
    {"DVR_KeyboardLayout", ParamType::Int, 0, 0, 1, 1, 1, 1201, nullptr, nullptr},
    {"DVR_MenuTextSize", ParamType::Int, 0, 0, 4, 1, 1, 1203, nullptr, nullptr},
    {"DVR_SecondaryOverlay[0].font", ParamType::Int, 0, 1, 4, 1, 1, 1172, nullptr, nullptr},
    {"DVR_SecondaryOverlay[0].background", ParamType::Int, 0, 0, 6, 1, 1, 1173, nullptr, nullptr},
    {"DVR_SecondaryOverlay[0].x", ParamType::Int, 0, 0, 1920, 1, 2, 1174, nullptr, nullptr},
    {"DVR_SecondaryOverlay[0].y", ParamType::Int, 0, 0, 1080, 1, 2, 1176, nullptr, nullptr},
    {"DVR_SecondaryOverlay[1].font", ParamType::Int, 0, 1, 4, 1, 1, 1178, nullptr, nullptr},
    {"DVR_SecondaryOverlay[1].background", ParamType::Int, 0, 0, 6, 1, 1, 1179, nullptr, nullptr},
    {"DVR_SecondaryOverlay[1].x", ParamType::Int, 0, 0, 1920, 1, 2, 1180, nullptr, nullptr},
    {"DVR_SecondaryOverlay[1].y", ParamType::Int, 0, 0, 1080, 1, 2, 1182, nullptr, nullptr},
    {"DVR_SecondaryOverlay[2].font", ParamType::Int, 0, 1, 4, 1, 1, 1184, nullptr, nullptr},
    {"DVR_SecondaryOverlay[2].background", ParamType::Int, 0, 0, 6, 1, 1, 1185, nullptr, nullptr},
    {"DVR_SecondaryOverlay[2].x", ParamType::Int, 0, 0, 1920, 1, 2, 1186, nullptr, nullptr},
    {"DVR_SecondaryOverlay[2].y", ParamType::Int, 0, 0, 1080, 1, 2, 1188, nullptr, nullptr},
    {"DVR_SecondaryOverlay[3].font", ParamType::Int, 0, 1, 4, 1, 1, 1190, nullptr, nullptr},
    {"DVR_SecondaryOverlay[3].background", ParamType::Int, 0, 0, 6, 1, 1, 1191, nullptr, nullptr},
    {"DVR_SecondaryOverlay[3].x", ParamType::Int, 0, 0, 1920, 1, 2, 1192, nullptr, nullptr},
    {"DVR_SecondaryOverlay[3].y", ParamType::Int, 0, 0, 1080, 1, 2, 1194, nullptr, nullptr},
    {"DVR_AllowModes", ParamType::Int, 23, 0, 4294967295, 1, 4, 1196, nullptr, nullptr},
    {"DeveloperMode", ParamType::Int, 0, 0, 1, 1, 1, 1147, nullptr, nullptr},
    {"BoardModel", ParamType::Computed, 0, 0, 0, 0, 0, 0, getBoardModel, nullptr},
    {"latency_ts_a", ParamType::Computed, 0, 0, 0, 0, 0, 0, getLatency, nullptr},
    {"latency_ts_b", ParamType::Computed, 0, 0, 0, 0, 0, 1, getLatency, nullptr},
    {"latency_rtsp_a", ParamType::Computed, 0, 0, 0, 0, 0, 2, getLatency, nullptr},
    {"latency_rtsp_b", ParamType::Computed, 0, 0, 0, 0, 0, 3, getLatency, nullptr},
    {"CustomZipSize", ParamType::Computed, 0, 0, 0, 0, 0, 0, getCustomZipSize, nullptr},
};
// Stops the build when a row is added or removed without changing kParamRowCount, which
// param_name_by_number uses as its bound.
static_assert(sizeof kRows / sizeof kRows[0] == kParamRowCount);

// The full list of 28 names, returned whole for a negative channel; its first ten entries are the
// list offered to a channel when the standard is not 6.
constexpr const char* kResolutions[] = {
    "Auto",     "720x480",  "704x480",  "640x480",   "360x240",   "352x240",  "320x240",
    "180x120",  "176x120",  "160x120",  "720x576",   "704x576",   "360x288",  "352x288",
    "180x144",  "176x144",  "1280x720", "1920x1080", "640x360",   "720x576",  "512x384",
    "512x288",  "320x180",  "800x600",  "1024x768",  "1280x1024", "1600x1200", "752x576",
};
// Ten names, the same count as the slice taken from kResolutions, so a list position below ten
// exists in both lists.
constexpr const char* kPalResolutions[] = {
    "Auto", "720x576", "704x576", "640x480", "360x288", "352x288", "320x240", "180x144", "176x144", "160x120",
};

}  // namespace

// The whole array in persisted order, both "Timestamp" rows included, so callers that iterate see
// the formatter row as well as the parser row.
std::span<const ParamEntry> param_table() { return kRows; }

const ParamEntry* param_find(std::string_view name) {
  // The length test must come first: strncasecmp compares only name.size() bytes, so without it
  // "audio.bit" would match "Audio.BitRate". It also keeps the compare inside the view, which need
  // not be NUL-terminated. Matching ignores case, so "VIDEO[0].WIDTH" finds "Video[0].Width", and
  // the scan is linear in table order, which is why the first "Timestamp" row wins.
  for (const auto& row : kRows)
    if (std::strlen(row.name) == name.size() && strncasecmp(row.name, name.data(), name.size()) == 0)
      return &row;
  // Unknown names give null; no row name is empty, so an empty view also gives null.
  return nullptr;
}

// Numbers are table positions 0 to 192; any larger n gives null rather than reading past the
// array.
const char* param_name_by_number(size_t n) { return n < kParamRowCount ? kRows[n].name : nullptr; }

bool param_is_computed(std::string_view name) {
  // Byte rows also have conversions but keep one byte of storage, so they report false here, as
  // does an unknown name.
  const ParamEntry* row = param_find(name);
  return row && row->computed();
}

// The three outputs are written only when the name is found, and the pointers must not be null.
int param_get_range(std::string_view name, int64_t* min, int64_t* max, int64_t* step) {
  const ParamEntry* row = param_find(name);
  if (!row)
    return -1;
  *min = row->min;
  *max = row->top();
  *step = row->step;
  // Text and Computed rows report 0 for min, max and step, as their rows store; "Audio.SampleRate"
  // gives 44100, 48000 and 3900.
  return 0;
}

std::span<const char* const> param_resolution_names(int channel, const ParamBlock& block) {
  // The channel number is only tested for sign; every channel of 0 or above gets the same list.
  if (channel < 0)
    return kResolutions;
  // Only the value 6 selects the PAL list; every other standard value falls through to the NTSC
  // slice.
  if (block.capture_standard == 6)
    return kPalResolutions;
  // The first ten names, "Auto" through "160x120".
  return std::span<const char* const>(kResolutions, 10);
}

// Adds the row's offset to the block's address. This is meaningful only for rows with storage,
// because a computed row's offset is its index: for "Video[1].Width" this would point one byte
// into the block.
uint8_t* param_field(const ParamEntry& row, ParamBlock& block) {
  return reinterpret_cast<uint8_t*>(&block) + row.offset;
}

// Const form of the same address arithmetic, used by the readers.
const uint8_t* param_field(const ParamEntry& row, const ParamBlock& block) {
  return reinterpret_cast<const uint8_t*>(&block) + row.offset;
}

int64_t param_read_int(const ParamEntry& row, const ParamBlock& block) {
  // The threads that own a field (capture's detected rates) store it while
  // others read the block (the update drive's config.txt): byte by byte,
  // each read is a relaxed atomic load.
  const uint8_t* p = param_field(row, block);
  // Bytes are assembled little-endian, at most eight of them; a computed row has size 0, so the
  // loop does not run and it reads 0.
  uint64_t v = 0;
  for (uint32_t i = 0; i < row.size && i < 8; ++i)
    v |= static_cast<uint64_t>(__atomic_load_n(&p[i], __ATOMIC_RELAXED)) << (8 * i);
  // Sign extension example: "Capture.Hue" is signed (min -127) with size 1, so a stored 0xFF gives
  // v 0xFF; bit 7 is set, ~0 << 8 fills the upper bytes and the result is -1. An unsigned row such
  // as "DVR_AllowModes" (min 0, size 4) reads 0xFFFFFFFF as 4294967295. The size < 8 test keeps
  // the shift below 64 bits.
  if (row.is_signed() && row.size < 8 && (v >> (8 * row.size - 1)) & 1)
    v |= ~UINT64_C(0) << (8 * row.size);  // sign-extend
  return static_cast<int64_t>(v);
}

// Stores the low size bytes of value little-endian with plain byte stores; higher bits are dropped
// and no range or step is applied here. For example, 70000 written to the 2-byte "Display.UDPPort"
// stores 4464.
void param_write_int(const ParamEntry& row, ParamBlock& block, int64_t value) {
  uint8_t* p = param_field(row, block);
  uint64_t v = static_cast<uint64_t>(value);
  for (uint32_t i = 0; i < row.size && i < 8; ++i)
    p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool param_is_path_row(const ParamEntry& row) {
  // Path rows are recognised by the field they store in, not by name. Requiring a Text row keeps a
  // computed row out even when its index equals one of these offsets.
  return row.type == ParamType::Text && (row.offset == offsetof(ParamBlock, recording_directory) ||
                                         row.offset == offsetof(ParamBlock, dvr_language));
}

// Refuses exactly "." and "..", any '/', bytes below 0x20 and 0x7F. An empty text passes, and so
// does "...", since only the two exact names are refused.
bool param_path_component_ok(std::string_view text) {
  if (text == "." || text == "..")
    return false;
  // The cast keeps bytes of 0x80 and above from reading as negative where char is signed, which
  // would otherwise refuse them as control characters.
  for (char c : text)
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
      return false;
  return true;
}
