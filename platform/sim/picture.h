// Picture sources of the simulated video input. A source paints numbered
// pictures into a planar 4:2:2 picture at the input's size; the frame
// producer then crops, scales, flips and packs them into capture buffers.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct SimPicture {
  int width = 0, height = 0;   // luma size; chroma planes are width/2 x height
  std::vector<uint8_t> y, u, v;
  void resize(int w, int h);
};

class SimSource {
public:
  virtual ~SimSource() = default;
  // Paints picture number frame at the picture's size.
  virtual void render(SimPicture& pic, uint32_t frame) = 0;
  // The same for the picture of a moment of CLOCK_MONOTONIC (the input's
  // pictures come period_ns apart); most sources go by the number alone.
  virtual void render_at(SimPicture& pic, uint32_t frame, int64_t moment_ns, int64_t period_ns) {
    render(pic, frame);
  }
  // Whether two numbers give the same picture (a still source renders once).
  virtual bool still() const { return false; }
};

// The input decoder's picture controls as the chip applies them to what it
// digitises: a luma offset, contrast and saturation gains, and a turn of the
// chroma. The neutral values leave the picture as it is.
struct SimPictureControls {
  int brightness = 0;  // added to the luma
  double contrast = 1.0, saturation = 1.0;
  double hue_degrees = 0.0;
  bool operator==(const SimPictureControls&) const = default;
};

// Applies controls to pictures through tables made once per setting.
class SimPictureAdjust {
public:
  // Takes the controls: whether they changed (the tables are made again then).
  bool set(const SimPictureControls& c);
  // out := in as the decoder gives it (studio range, clamped to 0..255); after a set.
  void apply(const SimPicture& in, SimPicture& out) const;

private:
  SimPictureControls controls_;
  uint8_t luma_[256] = {};
  std::vector<uint16_t> chroma_;  // (u << 8 | v) -> (u' << 8 | v')
};

// "pattern" (or "moving"), "fields", "flash" (black, white for the picture
// nearest each whole second of the monotonic clock), "bars", "black",
// "noise", "y4m:PATH"; nullptr with a reason in err (an unknown name's
// names the sources).
std::unique_ptr<SimSource> sim_source_create(const std::string& source, std::string& err);
// The sources' names as a usage text.
constexpr const char kSimSourceNames[] = "pattern|moving|fields|flash|bars|black|noise|y4m:FILE";

// YUV4MPEG2 reading, for the "y4m:" source and its fuzz target: parses the
// stream header (the first line); 0, or -1 for a header this reader does not take.
struct Y4mHeader {
  int width = 0, height = 0;
  int chroma = 420;            // 420, 422, 444 or 0 (mono)
  size_t header_bytes = 0;     // bytes of the header line with its line feed
  size_t frame_bytes = 0;      // bytes of one frame's planes
};
int y4m_parse_header(const uint8_t* data, size_t len, Y4mHeader& h);
// Converts one frame's planes (frame_bytes long) into a 4:2:2 picture of the file's size.
void y4m_frame_to_picture(const Y4mHeader& h, const uint8_t* planes, SimPicture& pic);
