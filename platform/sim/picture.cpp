// Picture sources: colour bars, the moving barcode pattern, black, noise,
// the field-marked pattern and YUV4MPEG2 files.
#include "platform/sim/picture.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/sim/barcode.h"

// Sizes the planes for 4:2:2, with each chroma plane half the luma width (rounded down) at full
// height; for example 720x576 gives 414720 luma bytes and 207360 bytes in each of u and v.
void SimPicture::resize(int w, int h) {
  width = w;
  height = h;
  y.resize(size_t(w) * h);
  u.resize(size_t(w / 2) * h);
  v.resize(size_t(w / 2) * h);
}

bool SimPictureAdjust::set(const SimPictureControls& c) {
  // An empty chroma table means nothing has been built yet, so the first call builds the tables
  // even with neutral controls.
  if (c == controls_ && !chroma_.empty())
    return false;
  controls_ = c;
  const auto clamp8 = [](double v) { return uint8_t(std::clamp(std::lround(v), 0L, 255L)); };
  for (int y = 0; y < 256; y++)
    luma_[y] = clamp8(16 + (y - 16) * c.contrast + c.brightness);
  // The hue turn and the saturation gain are folded into one rotation with scaling, applied to
  // (cb, cr) about 128.
  const double turn = c.hue_degrees * std::numbers::pi / 180, cs = std::cos(turn) * c.saturation, sn = std::sin(turn) * c.saturation;
  chroma_.resize(65536);
  for (int u = 0; u < 256; u++)
    for (int v = 0; v < 256; v++) {
      const double cb = u - 128, cr = v - 128;
      // The table has one entry per (u, v) pair, indexed u << 8 | v, so apply does one lookup per
      // chroma sample; each output keeps u' in the high byte and v' in the low byte.
      chroma_[size_t(u << 8 | v)] = uint16_t(clamp8(128 + cb * cs - cr * sn) << 8 | clamp8(128 + cb * sn + cr * cs));
    }
  return true;
}

// Needs an earlier set, since the chroma table is only sized and filled there.
void SimPictureAdjust::apply(const SimPicture& in, SimPicture& out) const {
  if (out.width != in.width || out.height != in.height)
    out.resize(in.width, in.height);
  for (size_t i = 0; i < in.y.size(); i++)
    out.y[i] = luma_[in.y[i]];
  for (size_t i = 0; i < in.u.size(); i++) {
    const uint16_t uv = chroma_[size_t(in.u[i] << 8 | in.v[i])];
    out.u[i] = uint8_t(uv >> 8);
    out.v[i] = uint8_t(uv);
  }
}

namespace {

void fill(SimPicture& p, uint8_t yv, uint8_t uv, uint8_t vv) {
  std::memset(p.y.data(), yv, p.y.size());
  std::memset(p.u.data(), uv, p.u.size());
  std::memset(p.v.data(), vv, p.v.size());
}

void fill_rect(SimPicture& p, int x0, int y0, int x1, int y1, uint8_t yv, uint8_t uv, uint8_t vv) {
  // The left and right edges are rounded down to even, so each luma pair lines up with one chroma
  // sample; for example, x0 = 5 starts at 4. Columns and rows are clipped to the picture, and a
  // rectangle with x1 <= x0 writes nothing.
  x0 = std::max(0, x0) & ~1;
  y0 = std::max(0, y0);
  x1 = std::min(p.width, x1) & ~1;
  y1 = std::min(p.height, y1);
  for (int yy = y0; yy < y1; yy++) {
    std::memset(&p.y[size_t(yy) * p.width + x0], yv, size_t(std::max(0, x1 - x0)));
    std::memset(&p.u[size_t(yy) * (p.width / 2) + x0 / 2], uv, size_t(std::max(0, x1 - x0) / 2));
    std::memset(&p.v[size_t(yy) * (p.width / 2) + x0 / 2], vv, size_t(std::max(0, x1 - x0) / 2));
  }
}

// 75% colour bars (BT.601): white, yellow, cyan, green, magenta, red, blue, black.
constexpr uint8_t kBars[8][3] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                                 {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};

class BarsSource : public SimSource {
public:
  void render(SimPicture& p, uint32_t) override {
    for (int i = 0; i < 8; i++)
      fill_rect(p, p.width * i / 8, 0, p.width * (i + 1) / 8, p.height, kBars[i][0], kBars[i][1], kBars[i][2]);
  }
  bool still() const override { return true; }
};

class BlackSource : public SimSource {
public:
  void render(SimPicture& p, uint32_t) override { fill(p, 16, 128, 128); }
  bool still() const override { return true; }
};

class NoiseSource : public SimSource {
public:
  void render(SimPicture& p, uint32_t) override {
    for (auto* plane : {&p.y, &p.u, &p.v}) {
      uint8_t* d = plane->data();
      const size_t n = plane->size();
      // Each step of the xorshift state yields 8 bytes; the last chunk of a plane copies only the
      // bytes that remain.
      for (size_t i = 0; i < n; i += 8) {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        std::memcpy(d + i, &state_, std::min<size_t>(8, n - i));
      }
    }
  }

private:
  uint64_t state_ = 0x9E3779B97F4A7C15ull;
};

// Black, and white for the picture nearest each whole second of the
// monotonic clock (within half a picture period of it): with the sound's
// "click" source, a test sees how well picture and sound keep time.
class FlashSource : public SimSource {
public:
  void render(SimPicture& p, uint32_t) override { fill(p, 16, 128, 128); }
  void render_at(SimPicture& p, uint32_t, int64_t moment_ns, int64_t period_ns) override {
    constexpr int64_t kSecond = 1000000000;
    // Taking the remainder twice keeps the offset into the second in 0..kSecond-1 even for
    // negative moments.
    const int64_t into = ((moment_ns % kSecond) + kSecond) % kSecond;
    const int64_t away = std::min(into, kSecond - into);
    // When two pictures are equally near the whole second, only the one before it flashes. For
    // example, with a 40 ms period, 0.98 s gives into 980 and away 20, so it is white; 1.02 s
    // gives into == away == 20, so it is black.
    const bool white = 2 * away < period_ns || (2 * away == period_ns && into != away);
    fill(p, white ? 235 : 16, 128, 128);
  }
};

// A ramp background that scrolls, a bar that crosses the picture, the
// barcode of the frame number and, for "fields", a band that tells the fields apart.
class MovingSource : public SimSource {
public:
  explicit MovingSource(bool fields) : fields_(fields) {}
  void render(SimPicture& p, uint32_t frame) override {
    const int w = p.width, h = p.height, cw = w / 2;
    // Luma ramp of period 128 that scrolls 8 steps a picture: each line is a
    // window into one precomputed row; chroma varies across (u) and down (v).
    if (ramp_.size() != size_t(w) + 128) {
      // The row holds w + 128 samples, so a window starting at any offset 0..127 still has w
      // bytes. It is rebuilt only when the width changes, and urow_ depends only on that width.
      ramp_.resize(size_t(w) + 128);
      for (size_t x = 0; x < ramp_.size(); x++)
        ramp_[x] = uint8_t(40 + (x & 127));
      urow_.resize(size_t(cw));
      for (int x = 0; x < cw; x++)
        urow_[size_t(x)] = uint8_t(96 + ((x * 64) / std::max(1, cw)));
    }
    for (int yy = 0; yy < h; yy++) {
      // Each line starts (line + 8 * frame) & 127 into the ramp, so the pattern moves diagonally
      // and repeats every 16 pictures.
      std::memcpy(&p.y[size_t(yy) * w], &ramp_[size_t((yy + int(frame) * 8) & 127)], size_t(w));
      std::memcpy(&p.u[size_t(yy) * cw], urow_.data(), size_t(cw));
      // V rises from 96 down the picture.
      std::memset(&p.v[size_t(yy) * cw], 96 + ((yy * 64) / std::max(1, h)), size_t(cw));
    }
    // A bar that moves one sixteenth of the width every 4 pictures.
    const int bw = std::max(2, w / 16);
    // The bar steps through 16 positions, one every 4 pictures; at width 720, bw is 45 and the bar
    // starts at 0, 45, ... 675.
    const int bx = int((frame / 4) % 16) * bw;
    fill_rect(p, bx, h / 3, bx + bw, h * 2 / 3, 200, 90, 200);
    // Grey surround for the barcode so coding keeps its edges.
    fill_rect(p, 0, h * 1 / 27, w, h * 7 / 27, 128, 128, 128);
    for (int yy = h * 2 / 27; yy < h * 6 / 27; yy++) {
      std::memset(&p.u[size_t(yy) * cw], 128, size_t(cw));
      std::memset(&p.v[size_t(yy) * cw], 128, size_t(cw));
    }
    // Writes the frame number's barcode into the luma plane, with a line stride of w.
    sim_barcode_write(p.y.data(), w, h, w, frame);
    if (fields_) {
      // Rows 20/27 to 23/27: even (top-field) lines white, odd (bottom-field) lines black.
      for (int yy = h * 20 / 27; yy < h * 23 / 27; yy++) {
        std::memset(&p.y[size_t(yy) * w], (yy & 1) ? 16 : 235, size_t(w));
        std::memset(&p.u[size_t(yy) * cw], 128, size_t(cw));
        std::memset(&p.v[size_t(yy) * cw], 128, size_t(cw));
      }
    }
  }

private:
  bool fields_;
  std::vector<uint8_t> ramp_, urow_;
};

// Nearest-neighbour copy of one 4:2:2 picture into another of any size.
void scale_picture(const SimPicture& s, SimPicture& d) {
  // An empty source leaves d as it was.
  if (s.width <= 0 || s.height <= 0)
    return;
  const int scw = s.width / 2, dcw = d.width / 2;
  for (int yy = 0; yy < d.height; yy++) {
    // The 64-bit products keep yy * s.height from overflowing; halving 720 to 360 maps x = 100 to
    // source column 200.
    const int sy = int(int64_t(yy) * s.height / d.height);
    for (int x = 0; x < d.width; x++)
      d.y[size_t(yy) * d.width + x] = s.y[size_t(sy) * s.width + size_t(int64_t(x) * s.width / d.width)];
    for (int x = 0; x < dcw; x++) {
      // A source with no chroma columns reads column 0.
      const size_t sx = scw ? size_t(int64_t(x) * scw / std::max(1, dcw)) : 0;
      d.u[size_t(yy) * dcw + x] = s.u[size_t(sy) * scw + sx];
      d.v[size_t(yy) * dcw + x] = s.v[size_t(sy) * scw + sx];
    }
  }
}

class Y4mSource : public SimSource {
public:
  ~Y4mSource() override {
    if (f_)
      std::fclose(f_);
  }
  int open(const std::string& path, std::string& err) {
    f_ = std::fopen(path.c_str(), "rb");
    if (!f_) {
      err = "cannot open " + path;
      return -1;
    }
    uint8_t head[512];
    // Reads up to 512 bytes, but the parser takes a header line of at most 255 bytes. Because
    // fread has read past that line, the seek below goes back to the first frame.
    const size_t n = std::fread(head, 1, sizeof(head), f_);
    if (y4m_parse_header(head, n, h_) != 0) {
      err = "not a YUV4MPEG2 file this reader takes: " + path;
      return -1;
    }
    planes_.resize(h_.frame_bytes);
    file_pic_.resize(h_.width, h_.height);
    std::fseek(f_, long(h_.header_bytes), SEEK_SET);
    // The file is rejected unless its first frame is complete.
    if (read_frame() != 0) {
      err = "no complete frame in " + path;
      return -1;
    }
    return 0;
  }
  void render(SimPicture& p, uint32_t) override {
    // At the end of the file, or on a short frame, it rewinds to the first frame so the clip
    // loops. If even that fails, the picture is black.
    if (read_frame() != 0) {
      std::fseek(f_, long(h_.header_bytes), SEEK_SET);
      if (read_frame() != 0) {
        fill(p, 16, 128, 128);
        return;
      }
    }
    // file_pic_ is at the file's size, so the frame is scaled to the size the caller asked for.
    scale_picture(file_pic_, p);
  }

private:
  // Reads the next "FRAME" line and its planes into file_pic_.
  int read_frame() {
    char line[256];
    // The FRAME line must end within 256 bytes. Any frame parameters on it are read and ignored.
    if (!std::fgets(line, sizeof(line), f_) || std::strncmp(line, "FRAME", 5) != 0 || !std::strchr(line, '\n'))
      return -1;
    // Only a frame of exactly frame_bytes counts; a shorter tail at the end of the file is treated
    // like the end.
    if (std::fread(planes_.data(), 1, planes_.size(), f_) != planes_.size())
      return -1;
    y4m_frame_to_picture(h_, planes_.data(), file_pic_);
    return 0;
  }
  std::FILE* f_ = nullptr;
  Y4mHeader h_;
  std::vector<uint8_t> planes_;
  SimPicture file_pic_;
};

}  // namespace

int y4m_parse_header(const uint8_t* data, size_t len, Y4mHeader& h) {
  // Every field is reset first, so a header without a C tag keeps chroma 420.
  h = Y4mHeader{};
  const std::string_view magic = "YUV4MPEG2";
  if (!data || len < magic.size() || std::memcmp(data, magic.data(), magic.size()) != 0)
    return -1;
  size_t end = 0;
  while (end < len && data[end] != '\n')
    end++;
  // The line must end with a line feed inside data and be at most 255 bytes long.
  if (end >= len || end > 255)
    return -1;
  const std::string_view line(reinterpret_cast<const char*>(data), end);
  size_t pos = magic.size();
  while (pos < line.size()) {
    // Runs of spaces between tags are skipped.
    while (pos < line.size() && line[pos] == ' ')
      pos++;
    size_t stop = line.find(' ', pos);
    if (stop == std::string_view::npos)
      stop = line.size();
    const std::string_view tok = line.substr(pos, stop - pos);
    pos = stop;
    if (tok.empty())
      continue;
    auto number = [](std::string_view s, int& out) {
      // At most 5 digits, so the value stays below 100000 and cannot overflow an int; signs and
      // other characters fail.
      if (s.empty() || s.size() > 5)
        return false;
      int v = 0;
      for (char c : s) {
        if (c < '0' || c > '9')
          return false;
        v = v * 10 + (c - '0');
      }
      out = v;
      return true;
    };
    if (tok[0] == 'W' && !number(tok.substr(1), h.width))
      return -1;
    if (tok[0] == 'H' && !number(tok.substr(1), h.height))
      return -1;
    if (tok[0] == 'C') {
      const std::string_view c = tok.substr(1);
      // A prefix match, so 420 with any suffix (420jpeg, 420paldv) is read as 4:2:0.
      if (c.rfind("420", 0) == 0)
        h.chroma = 420;
      else if (c == "422")
        h.chroma = 422;
      else if (c == "444")
        h.chroma = 444;
      else if (c == "mono")
        h.chroma = 0;
      else
        return -1;
    }
    if (tok[0] == 'I' && tok.size() > 1 && tok[1] == 'm')
      return -1;  // mixed-mode interlacing carries per-frame flags this reader ignores
  }
  // The width must be even so that it halves exactly into the 4:2:2 chroma width.
  if (h.width < 2 || h.height < 2 || h.width > 8192 || h.height > 8192 || (h.width & 1))
    return -1;
  const size_t luma = size_t(h.width) * h.height;
  const size_t cw = size_t(h.width + 1) / 2, chh = size_t(h.height + 1) / 2;
  size_t chroma = 0;
  // For 720x576 at 4:2:0, chroma is 2 * 360 * 288 = 207360, so frame_bytes is 622080. Mono has no
  // chroma bytes.
  if (h.chroma == 420)
    chroma = 2 * cw * chh;
  else if (h.chroma == 422)
    chroma = 2 * cw * h.height;
  else if (h.chroma == 444)
    chroma = 2 * luma;
  h.frame_bytes = luma + chroma;
  // The +1 counts the line feed, so a seek to header_bytes lands on the first FRAME line.
  h.header_bytes = end + 1;
  return 0;
}

void y4m_frame_to_picture(const Y4mHeader& h, const uint8_t* planes, SimPicture& pic) {
  pic.resize(h.width, h.height);
  const size_t luma = size_t(h.width) * h.height;
  std::memcpy(pic.y.data(), planes, luma);
  const int cw = h.width / 2;
  if (h.chroma == 0) {
    // Mono frames get neutral chroma.
    std::memset(pic.u.data(), 128, pic.u.size());
    std::memset(pic.v.data(), 128, pic.v.size());
    return;
  }
  const int in_cw = h.chroma == 444 ? h.width : (h.width + 1) / 2;
  const int in_ch = h.chroma == 420 ? (h.height + 1) / 2 : h.height;
  const uint8_t* u = planes + luma;
  const uint8_t* v = u + size_t(in_cw) * in_ch;
  for (int yy = 0; yy < h.height; yy++) {
    // 4:2:0 chroma rows are each used for two picture lines.
    const int sy = h.chroma == 420 ? yy / 2 : yy;
    for (int x = 0; x < cw; x++) {
      // 4:4:4 keeps every other chroma sample across the line, so x = 3 takes source column 6.
      // 4:2:2 copies straight.
      const int sx = h.chroma == 444 ? x * 2 : x;
      pic.u[size_t(yy) * cw + x] = u[size_t(sy) * in_cw + sx];
      pic.v[size_t(yy) * cw + x] = v[size_t(sy) * in_cw + sx];
    }
  }
}

namespace {

// The named picture sources; "y4m:PATH" is the one with an argument.
struct NamedSource {
  const char* name;
  std::unique_ptr<SimSource> (*make)();
};

// "pattern" and "moving" make the same source.
constexpr NamedSource kNamedSources[] = {
    {"pattern", []() -> std::unique_ptr<SimSource> { return std::make_unique<MovingSource>(false); }},
    {"moving", []() -> std::unique_ptr<SimSource> { return std::make_unique<MovingSource>(false); }},
    {"fields", []() -> std::unique_ptr<SimSource> { return std::make_unique<MovingSource>(true); }},
    {"flash", []() -> std::unique_ptr<SimSource> { return std::make_unique<FlashSource>(); }},
    {"bars", []() -> std::unique_ptr<SimSource> { return std::make_unique<BarsSource>(); }},
    {"black", []() -> std::unique_ptr<SimSource> { return std::make_unique<BlackSource>(); }},
    {"noise", []() -> std::unique_ptr<SimSource> { return std::make_unique<NoiseSource>(); }},
};

// The usage text names every source and nothing more.
constexpr bool names_are_the_sources() {
  const std::string_view names = kSimSourceNames;
  // The count of '|' plus one gives the number of names listed. It must equal the table's entries
  // plus "y4m:FILE", and every table name must appear in the text. Otherwise the static_assert
  // fails the build.
  size_t listed = 1;
  for (char c : names)
    listed += c == '|';
  for (const NamedSource& s : kNamedSources)
    if (names.find(s.name) == std::string_view::npos)
      return false;
  return listed == std::size(kNamedSources) + 1 && names.ends_with("|y4m:FILE");
}
static_assert(names_are_the_sources());

}  // namespace

std::unique_ptr<SimSource> sim_source_create(const std::string& source, std::string& err) {
  // Names match exactly; any other text is tried as y4m: followed by the path.
  for (const NamedSource& s : kNamedSources)
    if (source == s.name)
      return s.make();
  if (source.rfind("y4m:", 0) == 0) {
    auto src = std::make_unique<Y4mSource>();
    // Open has already filled err; destroying src closes any file it opened.
    if (src->open(source.substr(4), err) != 0)
      return nullptr;
    return src;
  }
  err = "unknown picture source: " + source + " (known: " + kSimSourceNames + ")";
  return nullptr;
}
