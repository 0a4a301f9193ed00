/*
 * Builds the admin navigation list from a fixed table of two sections, flagging the one whose Id
 * is "sessions" as active.
 */
#include "server/frontend/admin_navigation.hpp"

namespace velka::frontend {

std::vector<RequestAdminSection> requestAdminSections() {
  // Built once, on the first call, and kept for the life of the process. The order here is the
  // order of the returned list.
  static const AdminSection kSections[] = {
      {.Id = "sessions",
       .Title = "Sessioner",
       .HeroIcon = "outline/user-group",
       .SVGPathData =
           "M18 18.72a9.094 9.094 0 003.741-.479 3 3 0 00-4.682-2.72m.94 3.198l.001.031"
           "c0 .225-.012.447-.037.666A11.944 11.944 0 0112 21c-2.17 0-4.207-.576-5.963-1.584"
           "A6.062 6.062 0 016 18.719m12 0a5.971 5.971 0 00-.941-3.197m0 0A5.995 5.995 0 "
           "0012 12.75a5.995 5.995 0 00-5.058 2.772m0 0a3 3 0 00-4.681 2.72 8.986 8.986 0 "
           "003.74.477m.94-3.197a5.971 5.971 0 00-.94 3.197M15 6.75a3 3 0 11-6 0 3 3 0 016 "
           "0zm6 3a2.25 2.25 0 11-4.5 0 2.25 2.25 0 014.5 0zm-13.5 0a2.25 2.25 0 11-4.5 0 "
           "2.25 2.25 0 014.5 0z"},
      {.Id = "settings",
       .Title = "Inställningar",
       .HeroIcon = "outline/cog",
       .SVGPathData =
           "M4.5 12a7.5 7.5 0 0015 0m-15 0a7.5 7.5 0 1115 0m-15 0H3m16.5 0H21m-1.5 0"
           "H12m-8.457 3.077l1.41-.513m14.095-5.13l1.41-.513M5.106 17.785l1.15-.964m11.49"
           "-9.642l1.149-.964M7.501 19.795l.75-1.3m7.5-12.99l.75-1.3m-6.063 16.658l.26-"
           "1.477m2.605-14.772l.26-1.477m0 17.726l-.26-1.477M10.698 4.614l-.26-1.477M16.5 "
           "19.794l-.75-1.299M7.5 4.205L12 12m6.894 5.785l-1.149-.964M6.256 7.178l-1.15-"
           ".964m15.352 8.864l-1.41-.513M4.954 9.435l-1.41-.514M12.002 12l-3.75 6.495"},
  };
  std::vector<RequestAdminSection> sections;
  for (const AdminSection& section : kSections) {
    // Each entry gets its own copy of the strings, so a caller may change its list without
    // touching the shared table. Active hangs on the Id alone: if "sessions" is renamed in the
    // table but not here, no section is active.
    sections.push_back({.Section = section, .Active = section.Id == "sessions"});
  }
  return sections;
}

}  // namespace velka::frontend
