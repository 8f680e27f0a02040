// dralvo-web-catalogue FILE: writes the page's catalogue.js, the catalogue of fields
// (protocol/catalogue.h) as the page's cards read it: every slot's name and group, and each
// group's fields with their JSON key, label, unit, kind, decimals and alarm kinds. The
// build runs it; it is not installed. Exit 0 when written, 1 when FILE cannot be, 2 for a
// wrong command line.
#include <cstdio>
#include <fstream>
#include <string>

#include "broker/json_writer.h"
#include "protocol/catalogue.h"
#include "protocol/frame.h"
#include "protocol/text.h"

namespace {

using dralvo::broker::JsonObject;

std::string FieldJson(const dralvo::Field& f) {
  return JsonObject()
      .Text("key", f.key)
      .Text("label", f.label)
      .Text("unit", f.unit)
      .Text("kind", dralvo::FieldKindName(f.kind))
      .Int("decimals", f.decimals)
      .Raw("alarms", dralvo::broker::JsonArray(f.alarms))
      .Close();
}

std::string CatalogueJson() {
  std::string slots = "[";
  for (int slot = 0; slot < dralvo::kSlots; ++slot) {
    if (slot > 0) slots += ",";
    slots += JsonObject()
                 .Text("name", dralvo::ChannelName(slot))
                 .Text("group", dralvo::GroupName(dralvo::GroupOfSlot(slot)))
                 .Close();
  }
  JsonObject groups;
  for (const dralvo::FieldGroup g :
       {dralvo::FieldGroup::kExternal, dralvo::FieldGroup::kRoom, dralvo::FieldGroup::kMeter}) {
    std::string fields = "[";
    for (const dralvo::Field& f : dralvo::FieldsOf(g)) {
      fields += (fields.size() > 1 ? "," : "") + FieldJson(f);
    }
    groups.Raw(dralvo::GroupName(g), fields + "]");
  }
  return JsonObject().Raw("slots", slots + "]").Raw("fields", groups.Close()).Close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: dralvo-web-catalogue FILE\n", stderr);
    return 2;
  }
  std::ofstream out(argv[1], std::ios::trunc);
  out << "// The fields of the page's cards, made by the build from dralvo's catalogue of\n"
         "// fields (protocol/catalogue.cpp): edit that, not this file.\n"
         "'use strict';\n"
         "const dralvoCatalogue = "
      << CatalogueJson() << ";\n";
  out.close();
  if (!out) {
    std::fprintf(stderr, "dralvo-web-catalogue: cannot write %s\n",
                 dralvo::Printable(argv[1]).c_str());
    return 1;
  }
  return 0;
}
