#include "core-lib/services/registry_period_close.h"

#include <gtest/gtest.h>

#include "core-lib/services/testing/registry_test.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_index.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::services {
namespace {

namespace fs = std::filesystem;

class PeriodClose : public RegistryTest {
 protected:

  fs::path note(std::string_view rel, std::string_view front_matter) {
    return dir_.write("vault/Notes/bookkeeping/" + std::string(rel),
                      "---\n" + std::string(front_matter) + "---\nbody\n");
  }
  void index(const fs::path& p) {
    auto done = reindex_period_close_file(*index_, p);
    ASSERT_TRUE(done) << done.error().display();
  }

};

TEST(PeriodCloseHelpers, books_come_from_the_folder_after_bookkeeping) {
  struct Case {
    std::string_view path, books;
  } cases[] = {
      {"/v/Notes/bookkeeping/2025-03/run.md", ""},
      {"/v/Notes/bookkeeping/acme-ltd/2025-Q1/run.md", "acme-ltd"},
      {"/v/Notes/bookkeeping/2025/run.md", ""},
      {"/v/Notes/bookkeeping/2025-q2/items/a.md", ""},
      {"/v/Notes/bookkeeping/run.md", "run.md"},
      {"/v/bookkeeping/old/Notes/bookkeeping/new/2025/run.md", "new"},
      {"/v/Notes/books/2025/run.md", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(books_from_path(fs::path(c.path)), c.books);
  }
}

TEST(PeriodCloseHelpers, amounts_read_as_people_write_them) {
  struct Case {
    std::string_view text;
    std::optional<double> amount;
  } cases[] = {
      {"€ 1.234,56", 1234.56}, {"1,234.56", 1234.56}, {"12,5", 12.5},          {"1,234", 1234.0},
      {"1.234", 1234.0},       {"12.50", 12.5},       {"-45,00 kr", -45.0},    {"0.500", 500.0},
      {"n/a", std::nullopt},   {"  ", std::nullopt},  {"1.2.3", std::nullopt}, {"+-1", std::nullopt},
      {"-", std::nullopt},     {"123.4", 123.4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_amount_text(c.text), c.amount);
  }
}

TEST_F(PeriodClose, writes_run_rows_from_run_notes) {
  index(note("2025-03/run.md", "kind: period_close_run\nphase: collect\nsteps:\n  - a\nstatus: open\n"));
  index(note("acme-ltd/2025-Q1/run.md", "kind: period_close_run\nperiod: '2025-Q1'\nclosed_via: app\n"));
  index(note("2024/run.md", "kind: period_close_run\nperiod: 2025\n"));
  index(note("2023/run.md", "kind: period_close_run\nperiod: ''\n"));
  const std::string base = (dir_ / "vault/Notes/bookkeeping").string();
  EXPECT_EQ(rows("SELECT books, period, phase, steps, status, closed_via, file_path FROM period_close_runs "
                 "ORDER BY period"),
            (std::vector<std::string>{
                "|2024|NULL|NULL|NULL|NULL|" + base + "/2024/run.md",
                "|2025-03|collect|NULL|open|NULL|" + base + "/2025-03/run.md",
                "acme-ltd|2025-Q1|NULL|NULL|NULL|app|" + base + "/acme-ltd/2025-Q1/run.md",
            }));
}

TEST_F(PeriodClose, writes_material_rows_with_their_typed_values) {
  struct Case {
    std::string_view name, front_matter, row;  // row: line_key|sort_order|amount|vendor (empty: no row)
  } cases[] = {
      {"a", "line_key: '2025-03:bank:2025-03-14:-340'\namount: '1.234,56'\nvendor: Shop\n",
       "2025-03:bank:2025-03-14:-340|0|1234.56|Shop"},
      {"b", "line_key: b\namount: 12\nsort_order: -3\n", "b|-3|12.0|NULL"},
      {"c", "line_key: c\namount: true\nsort_order: 2.5\nvendor: 5\n", "c|0|NULL|NULL"},
      {"d", "line_key: d\namount: -2.5e1\nsort_order: 99999999999999999999\n", "d|0|-25.0|NULL"},
      {"e", "line_key: ''\n", ""},
      {"f", "line_key: [x]\n", ""},
      {"g", "- just\n- a list\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    index(note(fmt::format("2025-03/items/{}.md", c.name), c.front_matter));
    auto found =
        rows(fmt::format("SELECT line_key, sort_order, amount, vendor FROM period_close_materials WHERE "
                         "file_path LIKE '%/{}.md'",
                         c.name));
    EXPECT_EQ(found,
              c.row.empty() ? std::vector<std::string>{} : std::vector<std::string>{std::string(c.row)});
  }

  // The same line_key in one set of books: the later file's row replaces the earlier.
  index(note("2025-04/items/b-again.md", "line_key: b\nperiod: '2025-04'\n"));
  EXPECT_EQ(
      rows("SELECT period, file_path LIKE '%b-again.md' FROM period_close_materials WHERE line_key = 'b'"),
      std::vector<std::string>{"2025-04|1"});
}

TEST_F(PeriodClose, reports_unreadable_notes_and_deletes_by_path) {
  struct Case {
    std::string_view name, content, error;
  } cases[] = {
      {"unclosed.md", "---\nline_key: x\n", "No frontmatter found in markdown"},
      {"bad.md", "---\nline_key: [x\n---\n", "parse frontmatter "},
      {"twice.md", "---\nline_key: x\nline_key: y\n---\n", "parse frontmatter "},
      {"missing.md", "", "read period-close file "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = dir_ / "vault/Notes/bookkeeping/2025/items" / c.name;
    if (!c.content.empty())
      p = dir_.write("vault/Notes/bookkeeping/2025/items/" + std::string(c.name), c.content);
    auto done = reindex_period_close_file(*index_, p);
    ASSERT_FALSE(done);
    EXPECT_TRUE(done.error().display().starts_with(c.error)) << done.error().display();
  }
  EXPECT_TRUE(rows("SELECT * FROM period_close_materials").empty());

  const fs::path run = note("2025-05/run.md", "kind: period_close_run\n");
  const fs::path item = note("2025-05/items/x.md", "line_key: x\n");
  index(run);
  index(item);
  ASSERT_TRUE(delete_period_close_file(*index_, dir_ / "never/indexed.md"));
  ASSERT_TRUE(delete_period_close_file(*index_, run));
  EXPECT_TRUE(rows("SELECT * FROM period_close_runs").empty());
  EXPECT_EQ(rows("SELECT line_key FROM period_close_materials"), std::vector<std::string>{"x"});
  ASSERT_TRUE(delete_period_close_file(*index_, item));
  EXPECT_TRUE(rows("SELECT * FROM period_close_materials").empty());
}

TEST_F(PeriodClose, rebuild_pass_empties_the_tables_and_reads_each_period_folder) {
  index(note("acme/2025-02/run.md", "kind: period_close_run\n"));  // one level too deep for the pass
  note("2025-01/run.md", "kind: period_close_run\n");
  note("2025-01/items/a.md", "line_key: a\n");
  note("2025-01/items/deeper/b.md", "line_key: b\n");
  note("2025-01/items/c.txt", "line_key: c\n");
  note("run.md", "kind: period_close_run\nperiod: '2099'\n");
  {
    auto c = index_->lock();
    index_period_close_notes(c.db(), index_->registry_folder());
  }
  EXPECT_EQ(rows("SELECT books, period FROM period_close_runs"), std::vector<std::string>{"|2025-01"});
  EXPECT_EQ(rows("SELECT line_key FROM period_close_materials"), std::vector<std::string>{"a"});

  // A registry folder without a parent: both tables emptied, nothing read.
  {
    auto c = index_->lock();
    index_period_close_notes(c.db(), fs::path("/"));
  }
  EXPECT_TRUE(rows("SELECT * FROM period_close_runs").empty());
  EXPECT_TRUE(rows("SELECT * FROM period_close_materials").empty());
}

}  // namespace
}  // namespace lumvale::services
