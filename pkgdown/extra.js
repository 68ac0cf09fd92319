/* The site without a network. pkgdown's pages load headroom, bootstrap-toc,
 * clipboard.js, mark.js, Fuse and autocomplete.js from CDNs; offline (a site
 * opened from disk, a machine without internet) pkgdown.js stops at the first
 * of them, and the "On this page" table and the search box stay empty. This
 * file is loaded after those scripts and before pkgdown.js runs; for each one
 * that did not load it puts in a small local stand-in: the table of contents
 * is built from the page's headings, and the search looks up
 * search-index.js (the site's search.json as a script, which a page opened
 * from disk can load where it cannot fetch search.json). Online, the real
 * scripts are used and nothing here runs. */
(function($) {
  if (!$) return;

  if (!$.fn.headroom) $.fn.headroom = function() { return this; };
  if (typeof window.ClipboardJS === "undefined")
    window.ClipboardJS = { isSupported: function() { return false; } };
  if (typeof window.Mark === "undefined")
    window.Mark = function() { this.mark = function() {}; };

  if (typeof window.Toc === "undefined") {
    window.Toc = {
      init: function(opts) {
        var $nav = opts.$nav;
        if (!$nav || !$nav.length) return;
        var $top = $('<ul class="nav nav-pills flex-column"></ul>');
        var $current = null;
        opts.$scope.each(function() {
          var h = this;
          if (!h.id || $(h).closest("#toc").length) return;
          var text = $(h).clone().children(".anchor").remove().end().text().trim();
          var $li = $('<li class="nav-item"></li>').append(
            $('<a class="nav-link"></a>').attr("href", "#" + h.id).text(text));
          if (h.tagName === "H2" || !$current) {
            $top.append($li);
            $current = $li;
          } else {
            var $sub = $current.children("ul");
            if (!$sub.length) $sub = $('<ul class="nav nav-pills flex-column"></ul>').appendTo($current);
            $sub.append($li);
          }
        });
        if ($top.children().length) $nav.append($top);
      }
    };
  }

  if (typeof window.Fuse === "undefined" && !$.fn.autocomplete) {
    window.Fuse = function() { this.search = function() { return []; }; };
    $.fn.autocomplete = function() {
      var $input = this;
      var index = $input.data("search-index") || "search.json";
      var root = index.replace(/search\.json$/, "");
      var $list = $('<div class="dropdown-menu korvat-search-results"></div>')
        .css({ position: "absolute", maxHeight: "60vh", overflowY: "auto", minWidth: "22rem" });
      $input.after($list);
      var entries = null;
      function load(then) {
        if (entries) return then();
        if (window.korvatSearchIndex) { entries = window.korvatSearchIndex; return then(); }
        var s = document.createElement("script");
        s.src = root + "search-index.js";
        s.onload = function() { entries = window.korvatSearchIndex || []; then(); };
        s.onerror = function() { entries = []; then(); };
        document.head.appendChild(s);
      }
      function show() {
        var words = $input.val().toLowerCase().split(/\s+/).filter(function(w) { return w.length; });
        $list.empty();
        if (!words.length || $input.val().trim().length < 2) { $list.removeClass("show"); return; }
        var hits = entries.filter(function(e) {
          var hay = [e.title, e.what, e.previous_headings, e.text, e.code].join(" ").toLowerCase();
          return words.every(function(w) { return hay.indexOf(w) >= 0; });
        }).slice(0, 20);
        if (!hits.length) $list.append('<span class="dropdown-item-text">No results found.</span>');
        hits.forEach(function(e) {
          var label = e.dir + " > " + e.title + (e.what && e.what !== e.title ? " > " + e.what : "");
          $list.append($('<a class="dropdown-item"></a>')
            .attr("href", root + e.path.replace(/^\//, "") + (e.id ? "#" + e.id : "")).text(label));
        });
        $list.addClass("show");
      }
      $input.on("input", function() { load(show); });
      $input.on("keydown", function(ev) {
        if (ev.key === "Enter") {
          var first = $list.find("a").first();
          if (first.length) window.location.href = first.attr("href");
          ev.preventDefault();
        }
      });
      $(document).on("click", function(ev) {
        if (!$(ev.target).closest($list).length && ev.target !== $input[0]) $list.removeClass("show");
      });
      return { on: function() { return this; } };
    };
  }
})(window.jQuery);
