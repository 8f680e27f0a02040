// SQL run on a store's file by SQLite itself, as another program would, for the tests to
// look into or change a store behind the store's back.
#pragma once

#include <sqlite3.h>

#include <string>

namespace dralvo::testing {

// Runs `sql` on the file with SQLite itself, as another program would.
inline std::string Sql(const std::string& path, const std::string& sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  std::string result;
  char* error = nullptr;
  sqlite3_exec(
      db, sql.c_str(),
      [](void* out, int n, char** values, char**) {
        auto& text = *static_cast<std::string*>(out);
        for (int i = 0; i < n; ++i)
          text += std::string(i ? "|" : "") + (values[i] ? values[i] : "NULL");
        text += "\n";
        return 0;
      },
      &result, &error);
  if (error) result += std::string("error: ") + error;
  sqlite3_free(error);
  sqlite3_close(db);
  return result;
}

}  // namespace dralvo::testing
