/*
 * Shows a node tree and a multi-column list, both on a QTreeWidget. The TreeView keeps a Node per
 * added line, each holding the item it put into the widget. The ListView keeps its own items,
 * sub-item texts and column headers, and after each change Rebuild recreates every widget row from
 * them in sorted order. ListItem and header setters, Add, Remove and Clear all call Rebuild or
 * ShowRow, so the widget never holds rows of its own. The updating_ flag quiets the widget's
 * signals while code moves the selection. MouseTap's flag delays ItemClick from a mouse press
 * until the click is reported.
 */
#include "forms/views.h"
#include "forms/internal.h"

#include "vbrt/convert.h"
#include "vbrt/error.h"

#include <QFontMetricsF>
#include <QHeaderView>
#include <QScrollBar>
#include <QStyle>
#include <QMouseEvent>
#include <QTreeWidget>
#include <algorithm>
#include <cmath>

namespace forms {

using detail::FromQ;
using detail::ToQ;

namespace {
// Each byte is cast to unsigned char before tolower, so bytes above 127 are not passed as negative
// values. Only the case of the C locale's letters is folded, so list sorting ignores only those.
std::string lower(std::string s) {
    for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}
// Tells whether a mouse button is down on a view, so a selection the mouse moves waits for
// the click that follows.
class MouseTap : public QObject {
public:
    // The flag belongs to the view that installs the filter; the filter is a child of the viewport
    // and is deleted with it.
    MouseTap(QObject* parent, bool* down) : QObject(parent), down_(down) {}
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseButtonDblClick) *down_ = true;
        // The view reports the click while it handles the release; the flag clears after that.
        if (e->type() == QEvent::MouseButtonRelease) {
            // The pointer is copied so the queued lambda does not touch `this`. The queued call
            // runs after the release has been handled, so the flag is still set when the view
            // reports the click.
            bool* down = down_;
            QMetaObject::invokeMethod(this, [down] { *down = false; }, Qt::QueuedConnection);
        }
        // Returning false lets the view handle every mouse event as usual.
        return false;
    }

private:
    bool* down_;
};

}  // namespace

// ------------------------------------------------------------------------------------ Node

Node::Node(TreeView* tree, std::string key, const std::string& text)
    : Text([this] { return FromQ(item_->text(0)); }, [this](const std::string& t) { item_->setText(0, ToQ(t)); }),
      Expanded([this] { return item_->isExpanded(); }, [this](const bool& e) { item_->setExpanded(e); }),
      tree_(tree),
      key_(std::move(key)),
      item_(new QTreeWidgetItem(QStringList{ToQ(text)})) {}

// Counts only direct children, not all descendants.
int32_t Node::Children() const { return item_->childCount(); }

// A linear search in Add order. An empty key finds the first node added without a key, so callers
// check for an empty key themselves.
Node* NodeCollection::find(const std::string& key) const {
    for (auto& n : nodes_)
        if (n->key_ == key) return n.get();
    return nullptr;
}

// The checks run in order: the relative must exist (35601), a non-empty key must be new (35602),
// and the relationship must lie in [tvwFirst, tvwChild] (5). Any number of nodes may have no key.
Node& NodeCollection::Add(const std::string& relative, int32_t relationship, const std::string& key,
                          const std::string& text) {
    Node* rel = nullptr;
    if (!relative.empty()) {
        rel = find(relative);
        if (!rel) vb::Raise(35601, "TreeView", "Element not found");
    }
    if (!key.empty() && find(key)) vb::Raise(35602, "TreeView", "Key is not unique in collection");
    if (relationship < tvwFirst || relationship > tvwChild) vb::Raise(5, "TreeView");

    auto node = std::unique_ptr<Node>(new Node(tree_, key, text));
    QTreeWidget* w = tree_->Tree();
    QTreeWidgetItem* item = node->item_;
    // Without a relative, only tvwFirst puts the node at the top; every other relationship appends
    // it.
    if (!rel) {
        if (relationship == tvwFirst) w->insertTopLevelItem(0, item);
        else w->addTopLevelItem(item);
    } else if (relationship == tvwChild) {
        rel->item_->addChild(item);
        node->parent_ = rel;
    } else {
        // A sibling of the relative.
        QTreeWidgetItem* parentItem = rel->item_->parent();
        // A sibling shares the relative's parent node, which is null for a top-level relative.
        node->parent_ = rel->parent_;
        int at = parentItem ? parentItem->indexOfChild(rel->item_) : w->indexOfTopLevelItem(rel->item_);
        int count = parentItem ? parentItem->childCount() : w->topLevelItemCount();
        // With the relative at position 2 of 5 siblings: tvwFirst gives 0, tvwLast gives 5,
        // tvwNext gives 3, and any other relationship gives 2, which puts the node just before the
        // relative.
        int pos = relationship == tvwFirst ? 0 : relationship == tvwLast ? count : relationship == tvwNext ? at + 1 : at;
        if (parentItem) parentItem->insertChild(pos, item);
        else w->insertTopLevelItem(pos, item);
    }
    // index_ counts from 1 in Add order; it does not follow the node's place in the tree.
    node->index_ = int32_t(nodes_.size()) + 1;
    nodes_.push_back(std::move(node));
    return *nodes_.back();
}

void NodeCollection::Clear() {
    // The widget is cleared first, so the items the Nodes point at are gone before the Nodes are
    // dropped.
    tree_->Tree()->clear();  // deletes the items
    nodes_.clear();
}

Node& NodeCollection::Item(int32_t index) const {
    if (index < 1 || index > Count()) vb::Raise(35600, "TreeView", "Index out of bounds");
    return *nodes_[size_t(index - 1)];
}

Node& NodeCollection::Item(const std::string& key) const {
    Node* n = find(key);
    // An empty key raises even when a node was added without a key.
    if (!n || key.empty()) vb::Raise(35601, "TreeView", "Element not found");
    return *n;
}

TreeView::TreeView(Container* container, std::string name, int32_t index)
    : Control(container, std::move(name), index),
      FontName([this] { return detail::FontName(tree_); }, [this](const std::string& n) { detail::SetFontName(tree_, n); }),
      FontSize([this] { return detail::FontSize(tree_); }, [this](const double& s) { detail::SetFontSize(tree_, s); }) {
    tree_ = new QTreeWidget(container->ContainerWidget());
    tree_->setHeaderHidden(true);
    tree_->setColumnCount(1);
    // Every line shows whole: the one column is as wide as the widest line that shows (its
    // indentation included), and a line wider than the view brings the horizontal scroll bar.
    tree_->header()->setStretchLastSection(false);
    // With stretching off, the column resizes to its contents and does not fill the view, so a
    // wide line brings the scroll bar instead of being cut.
    tree_->header()->setSectionResizeMode(0, QHeaderView::ResizeToContents);
    tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    QObject::connect(tree_, &QTreeWidget::itemClicked, [this](QTreeWidgetItem*, int) {
        // The node reported is the current one, not the clicked item passed in. With no handler
        // set, nothing fires.
        if (Node* n = SelectedItem(); n && NodeClick) detail::Fire("NodeClick", [&] { NodeClick(*n); });
    });
    SetWidget(tree_);
}

Node* TreeView::SelectedItem() const {
    QTreeWidgetItem* cur = tree_->currentItem();
    if (!cur) return nullptr;
    // A linear scan that compares widget items; a current item that is not a Node's gives null.
    for (int32_t i = 1; i <= Nodes.Count(); ++i)
        if (Nodes.Item(i).item_ == cur) return &Nodes.Item(i);
    return nullptr;
}

// ---------------------------------------------------------------------------- column headers

ColumnHeader& ColumnHeaderCollection::Add(const std::string& text, double widthTwips, int32_t alignment) {
    auto c = std::make_unique<ColumnHeader>();
    c->Text = text;
    c->Width = widthTwips;
    c->Alignment = alignment;
    c->Index = int32_t(columns_.size()) + 1;
    columns_.push_back(std::move(c));
    // Every Add rebuilds the whole list so the new heading and width show at once.
    view_->Rebuild();
    return *columns_.back();
}

void ColumnHeaderCollection::Clear() {
    // After Clear the list keeps one unlabeled column, because Rebuild always keeps at least one.
    columns_.clear();
    view_->Rebuild();
}

ColumnHeader& ColumnHeaderCollection::Item(int32_t index) const {
    if (index < 1 || index > Count()) vb::Raise(35600, "ListView", "Index out of bounds");
    return *columns_[size_t(index - 1)];
}

// ----------------------------------------------------------------------------- column widths

std::vector<double> ShareColumnWidths(const std::vector<double>& shares, const std::vector<double>& needs,
                                      double usable) {
    // Each column gets its share of `usable`, rounded half-even, but never less than its need. If
    // the total is too wide, the excess is taken from each column's margin over its need, in
    // proportion. Example: shares 0.5 and 0.5, needs 30 and 80, usable 100 give 50 and 80; the
    // total of 130 is over by 30, but the margin is only 20, so column 0 loses 20 and becomes 30.
    // The total of 110 stays over usable, because needs are never cut.
    const size_t n = std::min(shares.size(), needs.size());
    std::vector<double> width(n);
    double total = 0, room = 0;
    for (size_t c = 0; c < n; ++c) {
        width[c] = std::max(vb::RoundHalfEven(usable * shares[c]), needs[c]);
        total += width[c];
        room += width[c] - needs[c];
    }
    const double over = total - usable;
    // When no column has a margin over its need, the widths stay as they are.
    if (over > 0 && room > 0)
        for (size_t c = 0; c < n; ++c) width[c] -= (width[c] - needs[c]) * std::min(over, room) / room;
    return width;
}

// -------------------------------------------------------------------------------- list items

ListItem::ListItem(ListView* view, const std::string& text)
    : Text([this] { return text_; },
           [this](const std::string& t) {
               text_ = t;
               // Only this row is redrawn; the list is not sorted again until the next Rebuild.
               view_->ShowRow(*this);
           }),
      view_(view),
      text_(text) {}

// SubItems(1) is the second column's text, stored at sub_[0].
IndexedRef<std::string> ListItem::SubItems(int32_t index) {
    return {[this, index] {
                if (index < 1) vb::Raise(380, "ListView", "Invalid property value");
                // A sub-item never set reads as empty.
                return size_t(index) <= sub_.size() ? sub_[size_t(index - 1)] : std::string();
            },
            [this, index](const std::string& t) {
                // The index must be below the column count. With 3 headers, indices 1 and 2 are
                // valid; with no headers every index raises.
                if (index < 1 || index >= std::max(view_->ColumnHeaders.Count(), 1))
                    vb::Raise(380, "ListView", "Invalid property value");
                // The gap is filled with empty texts.
                if (sub_.size() < size_t(index)) sub_.resize(size_t(index));
                sub_[size_t(index - 1)] = t;
                view_->ShowRow(*this);
            }};
}

// A linear scan of the collection. An item no longer in it gives 0.
int32_t ListItem::Index() const {
    auto& items = view_->ListItems.items_;
    for (size_t i = 0; i < items.size(); ++i)
        if (items[i].get() == this) return int32_t(i) + 1;
    return 0;
}

bool ListItem::Selected() const { return view_->SelectedItem() == this; }

ListItem& ListItemCollection::Add(const std::string& text, const std::string& key) {
    if (!key.empty())
        for (auto& i : items_)
            if (i->Key == key) vb::Raise(35602, "ListView", "Key is not unique in collection");
    // The reference is taken before Rebuild: a sorted list reorders items_, after which back() may
    // be another item. The item itself stays where it is.
    items_.push_back(std::unique_ptr<ListItem>(new ListItem(view_, text)));
    items_.back()->Key = key;
    ListItem& added = *items_.back();
    view_->Rebuild();
    return added;
}

void ListItemCollection::Remove(int32_t index) {
    if (index < 1 || index > Count()) vb::Raise(35600, "ListView", "Index out of bounds");
    // The item is destroyed, and references to it held by callers are left dangling.
    items_.erase(items_.begin() + (index - 1));
    view_->Rebuild();
}

void ListItemCollection::Clear() {
    items_.clear();
    view_->Rebuild();
}

ListItem& ListItemCollection::Item(int32_t index) const {
    if (index < 1 || index > Count()) vb::Raise(35600, "ListView", "Index out of bounds");
    return *items_[size_t(index - 1)];
}

// --------------------------------------------------------------------------------- ListView

ListView::ListView(Container* container, std::string name, int32_t index)
    : Control(container, std::move(name), index),
      Sorted([this] { return sorted_; },
             [this](const bool& s) {
                 sorted_ = s;
                 Rebuild();
             }),
      SortKey([this] { return sortKey_; },
              [this](const int32_t& k) {
                  // SortKey 0 sorts by the item text; k sorts by SubItems(k).
                  if (k < 0) vb::Raise(380, "ListView", "Invalid property value");
                  sortKey_ = k;
                  Rebuild();
              }),
      SortOrder([this] { return sortOrder_; },
                [this](const int32_t& o) {
                    // Any value other than lvwDescending is stored as lvwAscending.
                    sortOrder_ = o == lvwDescending ? lvwDescending : lvwAscending;
                    Rebuild();
                }) {
    tree_ = new QTreeWidget(container->ContainerWidget());
    tree_->setRootIsDecorated(false);
    tree_->setSortingEnabled(false);
    tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    // ItemClick follows every click on an item (also on the selected one) and every move of
    // the selection by keyboard; a click reports once, when the button is released.
    auto itemClick = [this](QTreeWidgetItem* cur) {
        // Signals caused by Rebuild or SetSelectedItem are ignored, as are rows beyond the item
        // count.
        if (updating_ || !cur || !ItemClick) return;
        int row = tree_->indexOfTopLevelItem(cur);
        if (row >= 0 && row < ListItems.Count())
            detail::Fire("ItemClick", [&] { ItemClick(ListItems.Item(row + 1)); });
    };
    // The focused row is the selected row, as in any list. The view makes a row current without
    // selecting it where the keyboard moves the focus alone: Tab into a list that has no current
    // row makes its first row current, Ctrl with an arrow key moves the focus, Ctrl+Space and a
    // Ctrl+click take the selection off the current row. The row that shows the focus is then
    // selected with it, so that what the list shows as current is what SelectedItem gives and
    // what ItemClick reported.
    QObject::connect(tree_, &QTreeWidget::currentItemChanged, [this, itemClick](QTreeWidgetItem* cur, QTreeWidgetItem*) {
        if (cur && !cur->isSelected()) {
            // The earlier value is restored, not cleared: this may run inside Rebuild or
            // SetSelectedItem, which still need the flag on.
            const bool was = updating_;
            updating_ = true;
            cur->setSelected(true);
            updating_ = was;
        }
        // A change made by the mouse waits for itemClicked on release, so one click reports once.
        if (!mouseDown_) itemClick(cur);
    });
    // When Ctrl+click or Ctrl+Space takes the selection off the current row, the row is selected
    // again.
    QObject::connect(tree_, &QTreeWidget::itemSelectionChanged, [this] {
        QTreeWidgetItem* cur = tree_->currentItem();
        if (updating_ || !cur || cur->isSelected()) return;
        updating_ = true;
        cur->setSelected(true);
        updating_ = false;
    });
    tree_->viewport()->installEventFilter(new MouseTap(tree_->viewport(), &mouseDown_));
    QObject::connect(tree_, &QTreeWidget::itemClicked, [itemClick](QTreeWidgetItem* item, int) { itemClick(item); });
    QObject::connect(tree_, &QTreeWidget::itemDoubleClicked, [this](QTreeWidgetItem*, int) {
        if (DblClick) detail::Fire("DblClick", DblClick);
    });
    // Header sections count from 0 and headers from 1; the placeholder column shown when there are
    // no headers fires nothing.
    QObject::connect(tree_->header(), &QHeaderView::sectionClicked, [this](int section) {
        if (ColumnClick && section < ColumnHeaders.Count())
            detail::Fire("ColumnClick", [&] { ColumnClick(ColumnHeaders.Item(section + 1)); });
    });
    SetWidget(tree_);
}

// A stable sort keeps equal keys in Add order. Keys are lowercased afresh on every comparison.
void ListView::sort() {
    if (!sorted_) return;
    auto keyOf = [this](const ListItem& i) {
        if (sortKey_ == 0) return lower(i.text_);
        // A missing sub-item sorts as an empty text, so it comes first in ascending order.
        return size_t(sortKey_) <= i.sub_.size() ? lower(i.sub_[size_t(sortKey_ - 1)]) : std::string();
    };
    auto& items = ListItems.items_;
    std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) {
        return sortOrder_ == lvwAscending ? keyOf(*a) < keyOf(*b) : keyOf(*b) < keyOf(*a);
    });
}

// The result is in the unit SetColumnWidth takes, that is pixels times Tpx().
double ListView::ColumnTextWidth(int32_t index) const {
    if (index < 1 || index > ColumnHeaders.Count()) vb::Raise(35600, "ListView", "Index out of bounds");
    const int c = index - 1;
    // The heading with the header's margins; an item's text with the view's focus margin and a
    // pixel on each side, as the style lays a cell out. Texts are laid out in fractions of a
    // pixel, and one that is a fraction wider than its room is cut: widths round up.
    double widest = tree_->header()->sectionSizeHint(c);
    const QFontMetricsF metrics(tree_->font());
    const int margins = 2 * (tree_->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, tree_) + 1);
    for (int r = 0; r < tree_->topLevelItemCount(); ++r)
        widest = std::max(widest, std::ceil(metrics.horizontalAdvance(tree_->topLevelItem(r)->text(c))) + margins);
    return widest * Tpx();
}

void ListView::SetColumnWidth(int32_t index, double twips) {
    ColumnHeaders.Item(index).Width = twips;
    // The width is stored in the header, so Rebuild keeps it, and is also set on the widget,
    // rounded to whole pixels.
    tree_->setColumnWidth(index - 1, int(std::lround(twips / Tpx())));
}

double ListView::ColumnsRoom() const {
    // The widget's inside, computed from its size: the view's own viewport is sized only once the
    // window shows.
    const int scrollBar = tree_->style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, tree_->verticalScrollBar());
    // The scroll bar's width is always subtracted, whether it shows or not. A widget narrower than
    // its frame gives 0.
    return std::max(0, tree_->width() - 2 * tree_->frameWidth() - scrollBar) * Tpx();
}

ListItem* ListView::SelectedItem() const {
    QTreeWidgetItem* cur = tree_->currentItem();
    // A current row that is not selected counts as no selection.
    if (!cur || !cur->isSelected()) return nullptr;
    int row = tree_->indexOfTopLevelItem(cur);
    return row >= 0 && row < ListItems.Count() ? &ListItems.Item(row + 1) : nullptr;
}

void ListView::SetSelectedItem(ListItem* item) {
    // Both updating_ and the setCurrentItem call keep this from firing ItemClick. The row is the
    // item's index, since rows follow items_ order.
    updating_ = true;
    if (!item) {
        tree_->setCurrentItem(nullptr);
        tree_->clearSelection();
    } else {
        tree_->setCurrentItem(tree_->topLevelItem(item->Index() - 1));
    }
    updating_ = false;
}

void ListView::Rebuild() {
    // The selected ListItem is taken before sorting and clearing; it outlives the widget rows and
    // is found again at its new place.
    ListItem* selected = SelectedItem();
    sort();
    updating_ = true;
    int cols = std::max(ColumnHeaders.Count(), 1);
    tree_->setColumnCount(cols);
    QStringList labels;
    for (int32_t c = 1; c <= ColumnHeaders.Count(); ++c) {
        const ColumnHeader& h = ColumnHeaders.Item(c);
        labels << ToQ(h.Text);
        tree_->setColumnWidth(c - 1, int(std::lround(h.Width / Tpx())));
    }
    tree_->setHeaderLabels(labels);
    // Clearing deletes every row. Empty rows for all items are made first, so showRowAt can find
    // each row by position.
    tree_->clear();
    for (size_t i = 0; i < ListItems.items_.size(); ++i) new QTreeWidgetItem(tree_);
    for (size_t i = 0; i < ListItems.items_.size(); ++i) showRowAt(*ListItems.items_[i], int(i));
    // This runs while updating_ is set, so no ItemClick fires; the currentItemChanged handler
    // still selects the row.
    if (selected) tree_->setCurrentItem(tree_->topLevelItem(selected->Index() - 1));
    updating_ = false;
}

void ListView::ShowRow(const ListItem& item) { showRowAt(item, item.Index() - 1); }

void ListView::showRowAt(const ListItem& item, int rowIndex) {
    QTreeWidgetItem* row = tree_->topLevelItem(rowIndex);
    // A row index outside the widget does nothing.
    if (!row) return;
    row->setText(0, ToQ(item.text_));
    for (int32_t c = 1; c < tree_->columnCount(); ++c) {
        // Widget column c shows sub_[c-1]. For example, column 2 shows SubItems(2), aligned by
        // ColumnHeaders.Item(3); the first column's alignment is never set here.
        row->setText(c, size_t(c) <= item.sub_.size() ? ToQ(item.sub_[size_t(c - 1)]) : QString());
        if (c <= ColumnHeaders.Count() - 1) {
            int32_t a = ColumnHeaders.Item(c + 1).Alignment;
            row->setTextAlignment(c, a == lvwColumnRight ? Qt::AlignRight : a == lvwColumnCenter ? Qt::AlignHCenter
                                                                                                   : Qt::AlignLeft);
        }
    }
}

}  // namespace forms
