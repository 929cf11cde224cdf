// A recording's file cut back to the end of its last whole chunk after a
// failed write: the cut is made where the card still takes it, and the log
// claims no cut that the card did not take (a pulled card takes none).
#include <cstdio>
#include <sstream>
#include <string>

#include "platform/sim/card.h"
#include "record/filesys.h"
#include "record/record_file.h"
#include "tests/record/record_fixture.h"
#include "tests/support/host_file.h"
#include "tests/support/log_text.h"

namespace {

class RecordCutTest : public RecordTest {};

TEST_F(RecordCutTest, TheLogClaimsOnlyTheCutTheCardTook) {
  const struct {
    const char* name;
    bool pull;
  } cases[] = {{"card in", false}, {"card pulled", true}};
  constexpr size_t kWhole = 1880, kTorn = 700;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    restart_on_empty_card();
    {
      FilesysLock guard(__func__, __LINE__);
      ASSERT_GE(filesys_add_writer(kSourceSdCard), 0);
    }
    uint8_t* buffer = record_buffer_alloc();
    RecordFile rf;
    ASSERT_EQ(record_file_open(&rf, "/media/mmc/cut.ts", buffer), 0);
    const std::string whole(kWhole, 'G'), torn(kTorn, 'T');
    ASSERT_EQ(fwrite(whole.data(), 1, whole.size(), rf.file), whole.size());
    ASSERT_EQ(fflush(rf.file), 0);
    record_file_mark(&rf, kWhole);
    ASSERT_EQ(fwrite(torn.data(), 1, torn.size(), rf.file), torn.size());
    ASSERT_EQ(fflush(rf.file), 0);
    const std::string host = sim_drive_host_dir(kSimDriveCard) + "/cut.ts";
    ASSERT_EQ(host_file_bytes(host).size(), kWhole + kTorn);
    if (c.pull)
      ASSERT_EQ(sim_card_remove(), 0);

    LogCapture log;
    const int rc = record_file_cut_to_mark(&rf);
    const size_t size = host_file_bytes(host).size();
    EXPECT_EQ(size, c.pull ? kWhole + kTorn : kWhole);
    EXPECT_EQ(rc, c.pull ? -1 : 0);
    // Every line that names the cut says what became of it.
    std::istringstream lines(log.text());
    int told = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find("back to 1880 of 2580 bytes") == std::string::npos)
        continue;
      ++told;
      EXPECT_EQ(line.find("cannot") != std::string::npos, size != kWhole) << line;
    }
    EXPECT_EQ(told, 1) << log.text();

    record_file_close(&rf, false);
    record_buffer_free(buffer);
    FilesysLock guard(__func__, __LINE__);
    filesys_remove_writer(kSourceSdCard);
  }
  ASSERT_EQ(sim_card_insert(), 0);
}

}  // namespace
