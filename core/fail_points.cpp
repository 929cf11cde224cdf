#include "core/fail_points.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace {

// Per row, one bit per member (bit 0 for a single step).
std::atomic<uint32_t> g_armed[static_cast<size_t>(FailPoint::count_)];

// The bit of a member of a row; 0 when the row has no such member.
uint32_t member_bit(const FailPointRow& row, std::string_view member) {
  for (size_t i = 0; i < row.members.size(); ++i)
    if (member == row.members[i])
      return 1u << i;
  return 0;
}

// The row and bit a name of DVR_FAIL_POINTS stands for; false for none.
bool find_name(std::string_view name, size_t& row, uint32_t& bit) {
  for (size_t r = 0; r < std::size(kFailPoints); ++r) {
    const FailPointRow& f = kFailPoints[r];
    const std::string_view own(f.name);
    if (f.members.empty()) {
      if (name != own)
        continue;
      bit = 1;
    } else {
      if (name.size() <= own.size() || name.substr(0, own.size()) != own || name[own.size()] != ':')
        continue;
      bit = member_bit(f, name.substr(own.size() + 1));
      if (bit == 0)
        return false;
    }
    row = r;
    return true;
  }
  return false;
}

// A name that is no step, and the steps there are (one line each: the
// whole list is longer than a log line).
void log_unknown(std::string_view name) {
  log_printf("DVR_FAIL_POINTS: no step is named \"%.*s\"; the steps are:\n", int(name.size()), name.data());
  for (const FailPointRow& row : kFailPoints) {
    if (row.members.empty()) {
      log_printf("  %s (%s)\n", row.name, row.what);
      continue;
    }
    std::string members;
    for (const char* member : row.members)
      members += (members.empty() ? "" : ", ") + std::string(member);
    log_printf("  %s:MEMBER (%s), MEMBER one of %s\n", row.name, row.what, members.c_str());
  }
}

// Arms the steps a text names (every other step disarmed); the number of
// names that are no step, each logged once.
int arm(const char* names) {
  uint32_t armed[std::size(g_armed)] = {};
  int unknown = 0;
  std::vector<std::string_view> logged;
  std::string_view rest(names ? names : "");
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t row = 0;
    uint32_t bit = 0;
    if (item.empty())
      continue;
    if (find_name(item, row, bit)) {
      armed[row] |= bit;
      continue;
    }
    unknown++;
    if (std::find(logged.begin(), logged.end(), item) != logged.end())
      continue;  // the same unknown name twice is logged once
    logged.push_back(item);
    log_unknown(item);
  }
  for (size_t r = 0; r < std::size(g_armed); ++r)
    g_armed[r].store(armed[r]);
  return unknown;
}

void arm_from_environment() {
  static std::once_flag once;
  std::call_once(once, [] {
    const char* names = std::getenv("DVR_FAIL_POINTS");
    if (names != nullptr && *names != '\0')
      arm(names);
  });
}

}  // namespace

int fail_points_arm_text(const char* names) {
  arm_from_environment();  // so that it never comes later, over these
  return arm(names);
}

bool fail_point(FailPoint point, const char* member) {
  arm_from_environment();
  const size_t r = static_cast<size_t>(point);
  if (r >= std::size(kFailPoints))
    return false;
  const FailPointRow& row = kFailPoints[r];
  const uint32_t bit = row.members.empty() ? 1 : member_bit(row, member ? member : "");
  return (g_armed[r].load() & bit) != 0;
}

std::string fail_point_names() {
  std::string out;
  for (const FailPointRow& row : kFailPoints) {
    if (row.members.empty()) {
      out += (out.empty() ? "" : ", ") + std::string(row.name);
      continue;
    }
    for (const char* member : row.members)
      out += (out.empty() ? "" : ", ") + std::string(row.name) + ":" + member;
  }
  return out;
}
