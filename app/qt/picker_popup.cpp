/*
 * Builds a popup list in which each row's id, kind and hint live in item data, while its callback
 * sits in picks_ at the same index. The add calls append to both, so they have to run before
 * open_under, which measures the rows through the delegate to size and place the popup. Mouse
 * signals and the key filter then move the current row or end in pick, which closes the popup and
 * runs the row's callback.
 */
#include "app/qt/picker_popup.h"

#include <QKeyEvent>
#include <QListWidget>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QVBoxLayout>
#include <algorithm>

#include "app/qt/style.h"

namespace tavro::qt {
namespace {

using namespace ui::colour;

using RowKind = PickerPopup::RowKind;
// Separators set only the kind, so their id and hint read back as empty strings.
enum Role { kIdRole = Qt::UserRole, kKindRole, kHintRole };

RowKind kind_of(const QModelIndex& index) { return static_cast<RowKind>(index.data(kKindRole).toInt()); }
QVariant kind_data(RowKind k) { return static_cast<int>(k); }

constexpr int kChoiceHeight = 24;
constexpr int kSeparatorHeight = 9;
constexpr int kPadding = 8;
constexpr int kTextPx = 14;
constexpr int kSmallPx = 11;
const QString kHintGap = QStringLiteral("   ");

// Takes the font by value, so the size change never reaches the caller's font.
QFont sized(QFont f, int px) {
  f.setPixelSize(px);
  return f;
}

// Draws the rows itself: every text goes through QPainter::drawText, which
// takes it as it is (no markup, no mnemonic), clipped to the row.
class RowDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;

  void paint(QPainter* p, const QStyleOptionViewItem& opt, const QModelIndex& index) const override {
    const RowKind kind = kind_of(index);
    const QRect r = opt.rect;
    // The view paints its rows with one painter: without save and restore, this row's clip, font
    // and pen would leak into the next.
    p->save();
    p->setClipRect(r);
    if (kind == RowKind::Separator) {
      // In a 9 pixel row the line sits at offset 4, with four pixels above and four below.
      p->fillRect(QRect(r.left(), r.top() + r.height() / 2, r.width(), 1), to_qcolor(kLine));
    } else {
      if (kind == RowKind::Choice && (opt.state & QStyle::State_Selected)) p->fillRect(r, QColor(43, 43, 43));
      const QFont font = sized(opt.font, kind == RowKind::Heading ? kSmallPx : kTextPx);
      const QString text = index.data(Qt::DisplayRole).toString();
      QRect area = r.adjusted(kPadding, 0, -kPadding, 0);
      p->setFont(font);
      p->setPen(to_qcolor(kind == RowKind::Heading ? kMuted : kText));
      p->drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, text);
      const QString hint = index.data(kHintRole).toString();
      if (!hint.isEmpty()) {
        // The hint starts after the text and gap as measured in the text's own font: if they take
        // 100 pixels in a row starting at 0, it begins at 8 + 100 = 108.
        area.setLeft(area.left() + QFontMetrics(font).horizontalAdvance(text + kHintGap));
        p->setFont(sized(opt.font, kSmallPx));
        p->setPen(to_qcolor(kMuted));
        p->drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, hint);
      }
    }
    p->restore();
  }

  // Has to use the same fonts, padding and gap as paint, since open_under derives the popup's size
  // from these hints; a mismatch would clip texts.
  QSize sizeHint(const QStyleOptionViewItem& opt, const QModelIndex& index) const override {
    const RowKind kind = kind_of(index);
    // Zero width keeps a separator from influencing the widest-row measurement.
    if (kind == RowKind::Separator) return {0, kSeparatorHeight};
    const QFontMetrics fm(sized(opt.font, kind == RowKind::Heading ? kSmallPx : kTextPx));
    int width = 2 * kPadding + fm.horizontalAdvance(index.data(Qt::DisplayRole).toString());
    const QString hint = index.data(kHintRole).toString();
    if (!hint.isEmpty()) {
      width += fm.horizontalAdvance(kHintGap) + QFontMetrics(sized(opt.font, kSmallPx)).horizontalAdvance(hint);
    }
    return {width, kind == RowKind::Heading ? fm.height() + 8 : kChoiceHeight};
  }
};

}  // namespace

PickerPopup::PickerPopup(QWidget* parent, const QString& name, int max_height)
    : QFrame(parent, Qt::Popup | Qt::FramelessWindowHint), max_height_(max_height) {
  setObjectName(name);
  // Closing also deletes the popup, so it must be created with new, and pointers to it must not be
  // used after it closes.
  setAttribute(Qt::WA_DeleteOnClose);
  setStyleSheet(QStringLiteral(
                    "#%1 { background: #1e1e1e; border: 1px solid #3c3c3c; }"
                    "QListWidget { background: #1e1e1e; border: none; outline: 0; }"
                    "QScrollBar:vertical { background: #1e1e1e; width: 8px; margin: 0; }"
                    "QScrollBar::handle:vertical { background: #6e6e6e; min-height: 16px; }"
                    "QScrollBar::handle:vertical:hover { background: #8a8a8a; }"
                    "QScrollBar::add-line:vertical, QScrollBar::sub-line:vertical { height: 0; }"
                    "QScrollBar::add-page:vertical, QScrollBar::sub-page:vertical { background: none; }")
                    .arg(name));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  list_ = new QListWidget(this);
  list_->setObjectName(name + "-list");
  // A view doesn't take ownership of its delegate, so the list is made its parent to free it.
  list_->setItemDelegate(new RowDelegate(list_));
  list_->setFrameShape(QFrame::NoFrame);
  list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  list_->setSelectionMode(QAbstractItemView::SingleSelection);
  list_->setTextElideMode(Qt::ElideNone);
  list_->setWordWrap(false);
  // Without tracking, the entered signal would come only while a mouse button is held.
  list_->setMouseTracking(true);
  // The list holds the focus, so its key presses are intercepted here before the view's own
  // navigation sees them.
  list_->installEventFilter(this);
  layout->addWidget(list_);

  // As in a menu, the choice under the pointer is the current one.
  connect(list_, &QListWidget::entered, this, [this](const QModelIndex& i) {
    if (is_choice(i.row())) list_->setCurrentRow(i.row());
  });
  connect(list_, &QListWidget::clicked, this, [this](const QModelIndex& i) {
    if (is_choice(i.row())) pick(i.row());
  });
}

void PickerPopup::add_heading(const QString& id, const QString& text) {
  auto* item = new QListWidgetItem(text, list_);
  item->setData(kIdRole, id);
  item->setData(kKindRole, kind_data(RowKind::Heading));
  item->setFlags(Qt::NoItemFlags);
  // An empty entry keeps picks_ aligned with the rows; without it, later choices would run the
  // wrong callback.
  picks_.emplace_back();
}

void PickerPopup::add_separator() {
  auto* item = new QListWidgetItem(list_);
  item->setData(kKindRole, kind_data(RowKind::Separator));
  item->setFlags(Qt::NoItemFlags);
  picks_.emplace_back();
}

void PickerPopup::add_choice(const QString& id, const QString& text, const QString& hint, std::function<void()> pick) {
  auto* item = new QListWidgetItem(text, list_);
  item->setData(kIdRole, id);
  item->setData(kKindRole, kind_data(RowKind::Choice));
  item->setData(kHintRole, hint);
  item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
  picks_.push_back(std::move(pick));
}

PickerPopup::RowKind PickerPopup::kind_at(int row) const { return kind_of(list_->model()->index(row, 0)); }

QString PickerPopup::id_at(int row) const { return list_->model()->index(row, 0).data(kIdRole).toString(); }

// With duplicate ids the first row wins. An empty id matches a separator, because its id reads as
// empty.
int PickerPopup::row_of(const QString& id) const {
  for (int row = 0; row < list_->count(); ++row)
    if (id_at(row) == id) return row;
  return -1;
}

void PickerPopup::open_under(QWidget* trigger, int width) {
  // The style sheet's border is the frame: known once polished.
  ensurePolished();
  const int edges = 2 * frameWidth();
  int rows_height = 0;
  for (int row = 0; row < list_->count(); ++row) rows_height += list_->sizeHintForRow(row);
  // Ten choices with a 1 pixel border need 240 + 2 = 242 pixels; under a maximum of 200 the popup
  // gets 200 and the list scrolls.
  const int height = std::min(rows_height + edges, max_height_);
  if (width <= 0) {
    width = list_->sizeHintForColumn(0) + edges;
    // The scroll bar takes its room from the rows, so its width is added only when the height was
    // capped.
    if (rows_height + edges > max_height_) width += list_->verticalScrollBar()->sizeHint().width();
  }
  QPoint at = trigger->mapToGlobal(QPoint(0, trigger->height()));
  if (const QScreen* screen = trigger->screen()) {
    const QRect room = screen->availableGeometry();
    // QRect::bottom() is the last pixel inside, hence the + 1. On a screen ending at 1080, a popup
    // 100 high at y 1000 would reach 1100, so it goes above the trigger instead.
    if (at.y() + height > room.bottom() + 1) at.setY(trigger->mapToGlobal(QPoint(0, 0)).y() - height);
    // The inner max keeps the clamp's upper bound from falling below its lower one when the popup
    // is wider than the screen.
    at.setX(std::clamp(at.x(), room.left(), std::max(room.left(), room.right() + 1 - width)));
  }
  setGeometry(QRect(at, QSize(width, height)));
  show();
  list_->setFocus(Qt::PopupFocusReason);
}

bool PickerPopup::is_choice(int row) const {
  return row >= 0 && row < list_->count() && kind_at(row) == RowKind::Choice;
}

int PickerPopup::choice_from(int row, int step) const {
  for (; row >= 0 && row < list_->count(); row += step)
    if (is_choice(row)) return row;
  return -1;
}

void PickerPopup::go_to(int row) {
  // A negative row means the search found no choice, so Down on the last choice leaves the
  // highlight where it is.
  if (row < 0) return;
  list_->setCurrentRow(row);
  list_->scrollToItem(list_->item(row));
}

// Indexes picks_ unchecked: callers must have passed the row through is_choice. The callback is
// copied out first because closing schedules the popup's deletion, and it runs last so that it
// finds the popup already closed.
void PickerPopup::pick(int row) {
  auto chosen = picks_[static_cast<std::size_t>(row)];
  close();
  if (chosen) chosen();
}

bool PickerPopup::eventFilter(QObject* obj, QEvent* e) {
  if (obj != list_ || e->type() != QEvent::KeyPress) return QFrame::eventFilter(obj, e);
  // The view makes its first row current on focus without showing it: only
  // a highlighted row counts.
  const QListWidgetItem* item = list_->currentItem();
  const int current = item && item->isSelected() ? list_->currentRow() : -1;
  // Counts rows as if all were choices: a viewport 200 high gives a page of 8. The minimum of 1
  // keeps the page keys moving in a very low popup.
  const int page = std::max(1, list_->viewport()->height() / kChoiceHeight);
  // Searches onward first and then back, so a page jump landing on a heading or separator at the
  // end of the list still reaches a choice.
  auto toward = [&](int row, int step) {
    const int found = choice_from(row, step);
    return found >= 0 ? found : choice_from(row, -step);
  };
  switch (static_cast<QKeyEvent*>(e)->key()) {
    case Qt::Key_Down:
      go_to(current < 0 ? choice_from(0, 1) : choice_from(current + 1, 1));
      return true;
    case Qt::Key_Up:
      go_to(current < 0 ? choice_from(list_->count() - 1, -1) : choice_from(current - 1, -1));
      return true;
    case Qt::Key_PageDown:
      // With nothing highlighted the jump counts from row 0; in a list of five rows a page of 8 is
      // cut to row 4.
      go_to(toward(std::min(std::max(current, 0) + page, list_->count() - 1), 1));
      return true;
    case Qt::Key_PageUp:
      go_to(toward(std::max(current - page, 0), -1));
      return true;
    case Qt::Key_Home:
      go_to(choice_from(0, 1));
      return true;
    case Qt::Key_End:
      go_to(choice_from(list_->count() - 1, -1));
      return true;
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
      // The key is consumed even when no choice is highlighted, and the popup then stays open.
      if (is_choice(current)) pick(current);
      return true;
    case Qt::Key_Escape:
      close();
      return true;
    default:
      return QFrame::eventFilter(obj, e);
  }
}

}  // namespace tavro::qt
