// Set<T>: a UiList of pointers to values, kept in ascending order of the
// values without duplicates. Values compare with < and ==; pointer values
// (Set<cmMachine*> holds pointers to machine pointers) compare as unsigned
// addresses. Like every UiList it never frees its elements.
#ifndef COMMON_SET_H
#define COMMON_SET_H

#include <cstdint>
#include <type_traits>

#include "common/UiList.h"

template <class T>
class Set : public UiList<T> {
  public:
    // Puts `value` before the first element whose value is not below it;
    // false (nothing inserted) when that element's value equals it.
    bool insert(T *value) {
        typename UiList<T>::cursor_t c = nullptr;
        for (T *e = this->next(c); e != nullptr; e = this->next(c)) {
            if (below(*e, *value)) continue;
            if (*e == *value) return false;
            this->insert_before(value, c);
            return true;
        }
        c = nullptr;
        this->insert_before(value, c);
        return true;
    }

  private:
    static bool below(const T &a, const T &b) {
        if constexpr (std::is_pointer<T>::value)
            return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
        else
            return a < b;
    }
};

#endif
