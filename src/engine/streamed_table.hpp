// A table read in pieces: its model from the metadata, then its data section handed to a
// cell scanner one decoded window at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cell_scanner.hpp"
#include "code_pages.hpp"
#include "input.hpp"
#include "table_model.hpp"

namespace cubeflat_engine {

// A whole table's cells are read to the end of its data.
inline bool reads_no_further(const cell_scanner&) noexcept { return false; }

class streamed_table {
public:
    // Reads the metadata of `input` and builds the model in `language`. `code_page` is a
    // conversion's code-page option ("auto": decided on the metadata). Throws what
    // read_table_model and decode_piece throw.
    streamed_table(piece_reader& input, std::string_view code_page, std::string_view language)
        : input_(input),
          raw_metadata_(without_byte_order_mark(input.read_metadata())),
          pieces_(code_pages_of_pieces(code_page, raw_metadata_)),
          // Decoded from UTF-16, the byte-order mark becomes UTF-8's.
          model_(read_table_model(
              without_byte_order_mark(pieces_.decode(raw_metadata_, line_, decoded_metadata_)),
              language)) {}
    streamed_table(const streamed_table&) = delete;
    streamed_table& operator=(const streamed_table&) = delete;

    const table_model& model() const noexcept { return model_; }
    // The code page the pieces are decoded from; empty while the text is taken as it is.
    const std::string& code_page() const noexcept { return pieces_.code_page(); }

    // Hands the data section to `cells` (a cell_scanner, or a selected_scanner) piece by
    // piece, calling `on_piece(text)` after each (the decoded piece, whose end bounds the
    // tokens), and once more with empty text when the input has ended or the scanner needs
    // no more of it, so that the scanner can end the table.
    template <typename Scanner, typename OnPiece>
    void read_data(Scanner& cells, OnPiece&& on_piece) {
        cells.expect_more(true);
        // A table read whole with its metadata (UTF-16) holds its data section there.
        if (!model_.data.empty()) {
            cells.continue_with(model_.data);
            on_piece(model_.data);
        }
        std::string_view piece;
        while (!reads_no_further(cells) && input_.next_window(piece)) {
            const std::string_view text = pieces_.decode(piece, line_, decoded_piece_);
            cells.continue_with(text, input_.window_start());
            on_piece(text);
        }
        cells.expect_more(false);
        cells.continue_with({});
        on_piece(std::string_view());
    }

private:
    piece_reader& input_;
    std::string_view raw_metadata_;
    std::size_t line_ = 1;  // of the next piece's first line
    std::string decoded_metadata_;
    piece_decoder pieces_;
    table_model model_;
    std::string decoded_piece_;
};

}  // namespace cubeflat_engine
