// Small pieces of the page shared by the views: escaping text for HTML and the box that shows a
// view's failure.
export function escapeHtml(text) {
    return String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

export function errorNode(error) {
    const div = document.createElement('div');
    div.className = 'error';
    div.textContent = error?.message || String(error);
    return div;
}
