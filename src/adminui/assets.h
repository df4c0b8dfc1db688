// The web page's files, compiled into the binary: index.html, app.js, styles.css.
#pragma once

#include "base/embed.h"

namespace grellix::adminui {

const base::EmbeddedFS& AssetsFS();

}  // namespace grellix::adminui
