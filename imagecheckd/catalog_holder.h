// The catalog in force. A reload replaces it whole; each check takes the
// catalog in force when it starts and keeps it to its end, so a check never
// sees half of one catalog and half of another. Callable from any thread.
#ifndef IMAGECHECKD_CATALOG_HOLDER_H
#define IMAGECHECKD_CATALOG_HOLDER_H

#include <memory>
#include <mutex>
#include <utility>

#include "check/check_engine.h"

namespace imagecheckd {

class CatalogHolder {
public:
    explicit CatalogHolder(std::shared_ptr<const Catalog> catalog) : catalog_(std::move(catalog)) {}

    std::shared_ptr<const Catalog> current() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return catalog_;
    }

    void replace(std::shared_ptr<const Catalog> catalog) {
        std::lock_guard<std::mutex> lock(mutex_);
        catalog_.swap(catalog);  // the old one goes when its last check ends
    }

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Catalog> catalog_;
};

}  // namespace imagecheckd

#endif
