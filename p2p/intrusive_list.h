// A doubly linked list whose links live in its entries (the peers of a torrent, the entries
// of a time-out manager): joining at the last end and leaving from anywhere cost no
// allocation and constant time. The caller holds the list's lock.
#pragma once

namespace qv {

// prev and next: the entry's links; first and last: the list's ends.
template <class T>
void LinkLast(T* entry, T*& first, T*& last, T* T::*prev, T* T::*next) {
    entry->*prev = last;
    entry->*next = nullptr;
    (last != nullptr ? last->*next : first) = entry;
    last = entry;
}

template <class T>
void UnlinkEntry(T* entry, T*& first, T*& last, T* T::*prev, T* T::*next) {
    (entry->*prev != nullptr ? entry->*prev->*next : first) = entry->*next;
    (entry->*next != nullptr ? entry->*next->*prev : last) = entry->*prev;
    entry->*prev = nullptr;
    entry->*next = nullptr;
}

}  // namespace qv
