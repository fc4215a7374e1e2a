#pragma once

// Values built one by one are each an allocation of their own, spread over the heap, and a
// document of thousands of them is slow to walk. While a DocumentArena lives on a thread, the
// values that thread's setters make (scalars, strings with their text, maps, lists) are placed
// one after another in one arena, in the order they are made, which is the order they are
// written in. The memory goes back once the arena has ended and the last of its values is gone:
// meant for a document built and dropped as a whole, since a value kept beyond the rest keeps the
// whole arena. Values stay ordinary shared values in every other way. Only the outermost counts.
namespace Value {

class NodeArena;

class DocumentArena {
 public:
  DocumentArena() noexcept;
  ~DocumentArena();
  DocumentArena(const DocumentArena&) = delete;
  DocumentArena& operator=(const DocumentArena&) = delete;

  // The arena of the open one on this thread, made at its first use; nullptr when none is open.
  static NodeArena* Current() {
    DocumentArena* open = current_;
    return open == nullptr ? nullptr : open->Arena();
  }

  // While one lives, the thread's values are made on the heap again, as with no arena open:
  // for a value made during a document's build that outlives the document, such as a cache.
  class Outside {
   public:
    Outside() noexcept : open_(current_) { current_ = nullptr; }
    ~Outside() { current_ = open_; }
    Outside(const Outside&) = delete;
    Outside& operator=(const Outside&) = delete;

   private:
    DocumentArena* open_;
  };

 private:
  NodeArena* Arena();

  static constinit thread_local DocumentArena* current_;
  NodeArena* arena_ = nullptr;
};

}  // namespace Value
