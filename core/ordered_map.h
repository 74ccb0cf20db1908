#pragma once

#include <QList>

#include <algorithm>
#include <utility>
#include <vector>

// A small map that keeps its keys in insertion order. Storing under a key that is present keeps
// the key's place; a removed key that comes back goes to the end.
template <typename K, typename V>
class OrderedMap {
public:
    using Entry = std::pair<K, V>;

    bool contains(const K& key) const { return find(key) != m_entries.end(); }
    bool isEmpty() const { return m_entries.empty(); }
    int size() const { return static_cast<int>(m_entries.size()); }

    void insert(const K& key, const V& value)
    {
        auto it = find(key);
        if (it != m_entries.end())
            it->second = value;
        else
            m_entries.emplace_back(key, value);
    }

    bool remove(const K& key)
    {
        auto it = find(key);
        if (it == m_entries.end())
            return false;
        m_entries.erase(it);
        return true;
    }

    // The value under key; a default value when absent.
    V value(const K& key) const
    {
        auto it = find(key);
        return it == m_entries.end() ? V() : it->second;
    }

    QList<K> keys() const
    {
        QList<K> out;
        for (const auto& e : m_entries)
            out.append(e.first);
        return out;
    }

    void clear() { m_entries.clear(); }

    typename std::vector<Entry>::const_iterator begin() const { return m_entries.begin(); }
    typename std::vector<Entry>::const_iterator end() const { return m_entries.end(); }

private:
    typename std::vector<Entry>::iterator find(const K& key)
    {
        return std::find_if(
            m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.first == key; });
    }
    typename std::vector<Entry>::const_iterator find(const K& key) const
    {
        return std::find_if(
            m_entries.begin(), m_entries.end(), [&](const Entry& e) { return e.first == key; });
    }

    std::vector<Entry> m_entries;
};
