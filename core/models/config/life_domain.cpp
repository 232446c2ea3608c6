#include "core/models/config/life_domain.h"

namespace lumvale::config {

std::vector<LifeDomain> default_life_domains() {
  return {
      {"Health", "Exercise, sleep, nutrition, medical appointments", "weekly", "\U0001F4AA"},
      {"Social", "Friends, community, social activities", "weekly", "\U0001F465"},
      // Man, zero-width joiner, woman, zero-width joiner, girl: one 18-byte emoji.
      {"Family", "Immediate and extended family relationships", "weekly",
       "\U0001F468\u200D\U0001F469\u200D\U0001F467"},
      {"Career", "Work projects, professional development, networking", "weekly", "\U0001F4BC"},
      {"Hobbies", "Personal interests, creative pursuits, learning", "monthly", "\U0001F3A8"},
      {"Home", "Maintenance, improvements, organization", "monthly", "\U0001F3E0"},
      {"Finances", "Budgeting, planning, tracking expenses", "monthly", "\U0001F4B0"},
      {"Business", "Side projects, freelance work, client relationships", "as_needed", "\U0001F4CA"},
      {"Living Life", "Collecting memories, reflecting on the past, life moments", "default", "\u2728"},
  };
}

}  // namespace lumvale::config
