#include "core-lib/services/registry_aggregates.h"

#include <gtest/gtest.h>

#include "core-lib/services/testing/registry_test.h"
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <sstream>
#include <string>

#include "core-lib/services/config_service.h"
#include "core-lib/services/registry_index.h"
#include "core/log.h"
#include "core/testing/temp_dir.h"
#include "platform/testing/scoped_env.h"

namespace lumvale::services {
namespace {

// A row of the columns these queries read; absent values stay NULL.
struct Row {
  std::string path;
  std::string type = "photo";
  std::optional<std::int64_t> captured_at = 1000;
  std::optional<double> lat, lon;
  std::optional<std::string> locality, country, location_name, people, photo_uuid;
  std::optional<std::int64_t> no_location;
};

class RegistryAggregates : public RegistryTest {
 protected:

  void add(const Row& r) {
    auto c = index_->lock();
    auto q = c->prepare(
        "INSERT INTO registry_items (file_path, item_type, captured_at, latitude, longitude, locality, country, "
        "location_name, people, photo_uuid, no_location) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)");
    ASSERT_TRUE(q) << q.error().display();
    auto text = [&](int i, const std::optional<std::string>& v) { (void)(v ? q->bind_text(i, *v) : q->bind_null(i)); };
    (void)q->bind_text(1, r.path);
    (void)q->bind_text(2, r.type);
    (void)(r.captured_at ? q->bind_int64(3, *r.captured_at) : q->bind_null(3));
    (void)(r.lat ? q->bind_double(4, *r.lat) : q->bind_null(4));
    (void)(r.lon ? q->bind_double(5, *r.lon) : q->bind_null(5));
    text(6, r.locality);
    text(7, r.country);
    text(8, r.location_name);
    text(9, r.people);
    text(10, r.photo_uuid);
    (void)(r.no_location ? q->bind_int64(11, *r.no_location) : q->bind_null(11));
    auto done = q->run();
    ASSERT_TRUE(done) << done.error().display();
  }

  std::vector<std::string> geocode_paths(const std::vector<std::string>& excluded) {
    auto got = coordinates_pending_geocode(*index_, 200, excluded);
    EXPECT_TRUE(got) << got.error().display();
    std::vector<std::string> paths;
    if (got)
      for (const auto& c : *got) paths.push_back(c.file_path);
    return paths;
  }

};

TEST(CoordinateKey, rounds_half_away_from_zero) {
  EXPECT_EQ(coordinate_key(0.1234, 0.5678), "123,568");
  EXPECT_EQ(coordinate_key(-0.0016, 0.0125), "-2,13");
  EXPECT_EQ(coordinate_key(-0.0005, 0.0005), "-1,1");
}

TEST_F(RegistryAggregates, geocode_batch_takes_only_valid_unnamed_photo_and_video_coordinates_newest_first) {
  add({.path = "edge", .captured_at = 10, .lat = 90.0, .lon = -180.0});
  add({.path = "video", .type = "video", .captured_at = 30, .lat = 1.0, .lon = 2.0});
  add({.path = "zero", .lat = 0.0, .lon = 0.0});
  add({.path = "lat-out", .lat = 90.5, .lon = 1.0});
  add({.path = "lon-out", .lat = 1.0, .lon = -181.0});
  add({.path = "named", .lat = 1.0, .lon = 1.0, .locality = "Uppsala"});
  add({.path = "country", .lat = 1.0, .lon = 1.0, .country = "SE"});
  add({.path = "memo", .type = "voice_memo", .lat = 1.0, .lon = 1.0});
  add({.path = "no-lon", .lat = 1.0});

  EXPECT_EQ(geocode_paths({}), (std::vector<std::string>{"video", "edge"}));
  auto got = coordinates_pending_geocode(*index_, 1, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<GeocodeCandidate>{{"video", 1.0, 2.0}}));
}

TEST_F(RegistryAggregates, excluded_cells_leave_only_their_own_coordinates_out) {
  add({.path = "a", .captured_at = 3, .lat = 0.1234, .lon = 0.5678});  // 123,568
  add({.path = "b", .captured_at = 2, .lat = 0.1236, .lon = 0.5678});  // 124,568
  add({.path = "c", .captured_at = 1, .lat = 0.1234, .lon = 0.5686});  // 123,569
  EXPECT_EQ(geocode_paths({"123,568"}), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(geocode_paths({"999,999", "124,568", "123,569"}), (std::vector<std::string>{"a"}));
}

TEST_F(RegistryAggregates, more_excluded_keys_than_the_query_carries_are_dropped_with_one_warning) {
  add({.path = "a", .lat = 0.1234, .lon = 0.5678});
  std::ostringstream captured;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(captured);
  log::add_sink(sink);

  std::vector<std::string> keys(kMaxExcludedCoordinateKeys, "1,1");
  keys.back() = "123,568";
  EXPECT_TRUE(geocode_paths(keys).empty());
  EXPECT_EQ(captured.str().find("Geocoding:"), std::string::npos);

  keys.push_back("2,2");
  EXPECT_EQ(geocode_paths(keys), (std::vector<std::string>{"a"}));
  log::remove_sink(sink);

  const std::string text = captured.str();
  const std::string warning =
      "Geocoding: 5001 unnameable coordinates exceeds the 5000 the query can carry — not excluding them this "
      "cycle; they will re-appear in the batch";
  ASSERT_NE(text.find(warning), std::string::npos) << text;
  EXPECT_EQ(text.find(warning, text.find(warning) + 1), std::string::npos);
}

TEST_F(RegistryAggregates, enrichment_batch_wants_people_or_an_unknown_location) {
  add({.path = "people-no-coords", .captured_at = 5, .people = "Ann", .photo_uuid = "U1"});
  add({.path = "people-no-coords-zero", .captured_at = 4, .people = "Ann", .photo_uuid = "U2", .no_location = 0});
  add({.path = "marked-no-location", .people = "Ann", .photo_uuid = "U3", .no_location = 1});
  add({.path = "no-people", .type = "video", .captured_at = 3, .lat = 1.0, .lon = 1.0, .photo_uuid = "U4", .no_location = 1});
  add({.path = "done", .lat = 1.0, .lon = 1.0, .people = "Ann", .photo_uuid = "U5"});
  add({.path = "no-uuid"});
  add({.path = "memo", .type = "voice_memo", .photo_uuid = "U6"});

  auto got = photos_pending_enrichment(*index_, 500);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, (std::vector<EnrichmentCandidate>{
                      {"people-no-coords", "U1", "Ann", std::nullopt},
                      {"people-no-coords-zero", "U2", "Ann", std::nullopt},
                      {"no-people", "U4", std::nullopt, 1.0},
                  }));
}

TEST_F(RegistryAggregates, people_are_split_trimmed_and_counted_exactly_within_the_range) {
  add({.path = "a", .captured_at = 100, .people = "Ann, Bo"});
  add({.path = "b", .captured_at = 199, .people = "Bo,ann, ,"});
  add({.path = "at-to", .captured_at = 200, .people = "Cy"});
  add({.path = "before", .captured_at = 99, .people = "Cy"});
  add({.path = "memo", .type = "voice_memo", .captured_at = 150, .people = "Cy"});

  auto got = people_counts_between(*index_, 100, 200);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (NameCount{"Bo", 2}));
  auto rest = std::vector<NameCount>(got->begin() + 1, got->end());
  std::sort(rest.begin(), rest.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  EXPECT_EQ(rest, (std::vector<NameCount>{{"Ann", 1}, {"ann", 1}}));
}

TEST_F(RegistryAggregates, a_place_is_the_location_name_before_the_locality) {
  add({.path = "a", .captured_at = 100, .locality = "Uppsala", .location_name = "Home"});
  add({.path = "b", .captured_at = 101, .locality = "Uppsala"});
  add({.path = "c", .captured_at = 102, .locality = "Uppsala"});
  add({.path = "late", .captured_at = 500, .locality = "Oslo"});

  auto got = place_counts_between(*index_, 100, 200);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(*got, (std::vector<NameCount>{{"Uppsala", 2}, {"Home", 1}}));
}

TEST_F(RegistryAggregates, a_range_without_items_counts_nothing) {
  add({.path = "a", .captured_at = 100, .locality = "Uppsala", .people = "Ann"});
  auto people = people_counts_between(*index_, 0, 100);
  auto places = place_counts_between(*index_, 0, 100);
  ASSERT_TRUE(people && places);
  EXPECT_TRUE(people->empty());
  EXPECT_TRUE(places->empty());
}

}  // namespace
}  // namespace lumvale::services
