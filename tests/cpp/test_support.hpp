// What several C++ test files need: an in-memory file, and reading an Arrow array's texts,
// validity and rows, and a table's stream.
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "engine/arrow_abi.hpp"
#include "engine/arrow_writer.hpp"

namespace test_support {

// An in-memory file holding `bytes`, read from its start.
class memory_file {
public:
    explicit memory_file(const std::string& bytes) : fd_(::memfd_create("px", 0)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::write(fd_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        ::lseek(fd_, 0, SEEK_SET);
    }
    memory_file(const memory_file&) = delete;
    memory_file& operator=(const memory_file&) = delete;
    ~memory_file() { ::close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

// String `index` of a UTF-8 array (a dictionary).
inline std::string text_at(const ArrowArray& dictionary, std::int32_t index) {
    const auto* offsets = static_cast<const std::int32_t*>(dictionary.buffers[1]);
    const auto* data = static_cast<const char*>(dictionary.buffers[2]);
    return std::string(data + offsets[index], static_cast<std::size_t>(offsets[index + 1] - offsets[index]));
}

inline bool is_valid(const ArrowArray& array, std::int64_t row) {
    if (array.buffers[0] == nullptr) return true;
    const auto* bits = static_cast<const std::uint8_t*>(array.buffers[0]);
    return (bits[row >> 3] >> (row & 7)) & 1;
}

// One line per row: the columns' texts joined by "|", "null" for a null, numbers by %.17g.
inline std::vector<std::string> rows_of(const ArrowArray& batch) {
    std::vector<std::string> rows;
    for (std::int64_t row = 0; row < batch.length; ++row) {
        std::string line;
        for (std::int64_t c = 0; c < batch.n_children; ++c) {
            const ArrowArray& column = *batch.children[c];
            if (c != 0) line += "|";
            if (!is_valid(column, row)) {
                line += "null";
            } else if (column.dictionary != nullptr) {
                line += text_at(*column.dictionary, static_cast<const std::int32_t*>(column.buffers[1])[row]);
            } else {
                char number[40];
                std::snprintf(number, sizeof number, "%.17g", static_cast<const double*>(column.buffers[1])[row]);
                line += number;
            }
        }
        rows.push_back(line);
    }
    return rows;
}

// Every row of a fresh stream over `table`, as rows_of gives them.
inline std::vector<std::string> stream_rows(const std::shared_ptr<const cubeflat_engine::arrow_table>& table) {
    ArrowArrayStream stream;
    cubeflat_engine::arrow_table::export_stream(table, &stream);
    std::vector<std::string> rows;
    for (;;) {
        ArrowArray batch;
        EXPECT_EQ(stream.get_next(&stream, &batch), 0) << stream.get_last_error(&stream);
        if (batch.release == nullptr) break;
        EXPECT_EQ(batch.n_children, static_cast<std::int64_t>(table->column_names().size()));
        for (std::string& row : rows_of(batch)) rows.push_back(std::move(row));
        batch.release(&batch);
    }
    stream.release(&stream);
    return rows;
}

}  // namespace test_support
