// The popup of a dropdown picker: a list of choices, headings and separator
// lines under its trigger, at most a given height. A longer list scrolls:
// with the mouse wheel, with the keys (arrows, page keys, Home, End) and
// with the scroll bar it then shows. A click, Return or Enter on a choice
// picks it and closes the popup; Escape or a click elsewhere closes it.
// Texts are drawn as they are, on one line, clipped at the popup's width.
#pragma once

#include <QFrame>
#include <QString>
#include <functional>
#include <vector>

class QListWidget;

namespace tavro::qt {

class PickerPopup : public QFrame {
 public:
  PickerPopup(QWidget* parent, const QString& name, int max_height);

  void add_heading(const QString& id, const QString& text);
  void add_separator();
  // `hint`, when not empty, follows the text in grey and smaller.
  void add_choice(const QString& id, const QString& text, const QString& hint, std::function<void()> pick);

  // Shows the popup under `trigger` (above it when there is no room below),
  // `width` pixels wide, or as wide as its rows when 0.
  void open_under(QWidget* trigger, int width);

  enum class RowKind { Heading, Separator, Choice };
  QListWidget* list() const { return list_; }
  RowKind kind_at(int row) const;
  // The id of a heading or choice; empty for a separator.
  QString id_at(int row) const;
  // The row of the heading or choice with this id; -1 when there is none.
  int row_of(const QString& id) const;

 protected:
  bool eventFilter(QObject* obj, QEvent* e) override;

 private:
  bool is_choice(int row) const;
  // The nearest choice from `row` in direction `step` (+1 or -1), `row`
  // included; -1 when there is none that way.
  int choice_from(int row, int step) const;
  void go_to(int row);
  void pick(int row);

  QListWidget* list_ = nullptr;
  std::vector<std::function<void()>> picks_;  // per row; empty for headings and separators
  int max_height_;
};

}  // namespace tavro::qt
