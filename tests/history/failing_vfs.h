// An SQLite file layer over the default one whose writes fail on demand (as on a full
// disk), for the tests of what a writer does when the store stops taking writes.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstring>

namespace dralvo::testing {

// SQLite sees one file, but its memory holds two: a File and, right behind it, the default layer's
// own file object. Each call is passed on to that second object. Writes and syncs look at fail_
// first; reads, truncation and locks go on working while it is set.
class FailingVfs {
 public:
  static constexpr const char* kName = "dralvo-failing";

  // Registered once for the process; Fail(true) makes every write and sync fail.
  static FailingVfs& Get() {
    // Built on the first call, which is what registers the layer. Get must therefore run before a
    // store is opened with kName, or SQLite finds no layer of that name.
    static FailingVfs vfs;
    return vfs;
  }
  // The flag is read at each write and sync, so it also takes effect on files that are already
  // open.
  void Fail(bool fail) { fail_ = fail; }

 private:
  struct File {
    // Has to stay the first member: SQLite hands back a sqlite3_file pointer, which Real casts to
    // File.
    sqlite3_file base;
    sqlite3_file* real;  // the default layer's file, right after this struct
  };

  FailingVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    // A copy of the default layer, so what is not replaced below, such as deleting files or
    // resolving paths, stays the default's.
    vfs_ = *real_;
    vfs_.zName = kName;
    // SQLite allocates this many bytes for a file, so it must cover the shim and the default
    // layer's object behind it.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &Open;
    vfs_.pAppData = this;
    methods_ = {};
    // The 0 keeps this from becoming the default layer: stores opened without kName are not
    // affected by Fail.
    sqlite3_vfs_register(&vfs_, 0);
  }

  // The method table takes plain function pointers, so the lambdas cannot capture the object; they
  // reach it through self_, which Open has set before a method can run.
  static FailingVfs& Of(sqlite3_file*) { return *self_; }
  static sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

  static int Open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* out) {
    auto* self = static_cast<FailingVfs*>(vfs->pAppData);
    self_ = self;
    auto* shim = reinterpret_cast<File*>(file);
    shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
    // The default layer gets its own sqlite3_vfs, not the copy, whose pAppData now points to this
    // object.
    const int rc = self->real_->xOpen(self->real_, name, shim->real, flags, out);
    if (rc != SQLITE_OK || shim->real->pMethods == nullptr) {
      // Null methods tell SQLite that there is no open file here to call or close.
      shim->base.pMethods = nullptr;
      return rc;
    }
    // The table is built from the first file opened and then shared. A zero iVersion means not
    // built yet; Build leaves it at 2.
    if (self->methods_.iVersion == 0) self->Build(*shim->real->pMethods);
    shim->base.pMethods = &self->methods_;
    return rc;
  }

  void Build(const sqlite3_io_methods& real) {
    methods_ = real;
    methods_.xClose = [](sqlite3_file* f) {
      sqlite3_file* r = Real(f);
      return r->pMethods->xClose(r);
    };
    methods_.xRead = [](sqlite3_file* f, void* p, int n, sqlite3_int64 o) {
      sqlite3_file* r = Real(f);
      return r->pMethods->xRead(r, p, n, o);
    };
    methods_.xWrite = [](sqlite3_file* f, const void* p, int n, sqlite3_int64 o) {
      // Returns before the default layer is called, so a failed write leaves the file's bytes as
      // they were.
      if (Of(f).fail_) return SQLITE_FULL;
      sqlite3_file* r = Real(f);
      return r->pMethods->xWrite(r, p, n, o);
    };
    methods_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      sqlite3_file* r = Real(f);
      return r->pMethods->xTruncate(r, size);
    };
    methods_.xSync = [](sqlite3_file* f, int flags) {
      if (Of(f).fail_) return SQLITE_IOERR_FSYNC;
      sqlite3_file* r = Real(f);
      return r->pMethods->xSync(r, flags);
    };
    methods_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      sqlite3_file* r = Real(f);
      return r->pMethods->xFileSize(r, size);
    };
    methods_.xLock = [](sqlite3_file* f, int l) {
      sqlite3_file* r = Real(f);
      return r->pMethods->xLock(r, l);
    };
    methods_.xUnlock = [](sqlite3_file* f, int l) {
      sqlite3_file* r = Real(f);
      return r->pMethods->xUnlock(r, l);
    };
    methods_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      sqlite3_file* r = Real(f);
      return r->pMethods->xCheckReservedLock(r, out);
    };
    methods_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      sqlite3_file* r = Real(f);
      return r->pMethods->xFileControl(r, op, arg);
    };
    methods_.xSectorSize = [](sqlite3_file* f) {
      sqlite3_file* r = Real(f);
      return r->pMethods->xSectorSize(r);
    };
    methods_.xDeviceCharacteristics = [](sqlite3_file* f) {
      sqlite3_file* r = Real(f);
      return r->pMethods->xDeviceCharacteristics(r);
    };
    // A store in WAL mode needs the four shared memory methods, so they are passed on as well,
    // whatever fail_ says.
    methods_.xShmMap = [](sqlite3_file* f, int pg, int sz, int extend, void volatile** pp) {
      sqlite3_file* r = Real(f);
      return r->pMethods->xShmMap(r, pg, sz, extend, pp);
    };
    methods_.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      sqlite3_file* r = Real(f);
      return r->pMethods->xShmLock(r, offset, n, flags);
    };
    methods_.xShmBarrier = [](sqlite3_file* f) {
      sqlite3_file* r = Real(f);
      r->pMethods->xShmBarrier(r);
    };
    methods_.xShmUnmap = [](sqlite3_file* f, int del) {
      sqlite3_file* r = Real(f);
      return r->pMethods->xShmUnmap(r, del);
    };
    // Memory-mapped reads would go around the shim's file; none are offered.
    methods_.iVersion = 2;
    // The copied pointers belong to the default layer, which would take the shim's File for its
    // own object.
    methods_.xFetch = nullptr;
    methods_.xUnfetch = nullptr;
  }

  static inline FailingVfs* self_ = nullptr;
  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::atomic<bool> fail_{false};
};

}  // namespace dralvo::testing
